// The engine's Host against a Player made directly with the WebRTC library,
// so that the test can put on the wire what the engine never sends: text
// messages, wrong metadata, foreign labels and delivery options.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"
#include "raw_peer.h"
#include "session_events.h"

namespace orv::test {
namespace {

using Channel = rtc::scoped_refptr<webrtc::DataChannelInterface>;

// The metadata an engine Player would send on the bootstrap stream.
json player_metadata() {
  const auto config = internet_config("player");
  return {{"version", 3},
          {"kind", "bootstrap"},
          {"id", internet_attempt_id},
          {"transport_epoch", config["transport_epoch"]},
          {"access_request_id", config["access_request_id"]},
          {"room_id", config["room_id"]},
          {"pairing_generation", config["pairing_generation"]},
          {"from", config["player_device_id"]},
          {"to", config["host_device_id"]}};
}

bool send(webrtc::DataChannelInterface& channel, const std::string& text, bool binary = true) {
  return channel.Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(text), binary));
}

Channel create(RawPeer& peer, const std::string& label, const std::string& protocol, bool ordered = true) {
  webrtc::DataChannelInit init;
  init.ordered = ordered;
  init.protocol = protocol;
  if (!ordered) init.maxRetransmits = 0;
  auto created = peer.connection().CreateDataChannelOrError(label, &init);
  return created.ok() ? created.MoveValue() : nullptr;
}

// An engine Host negotiated with a raw Player whose channels `open_channels`
// made before the offer; `act` runs once the bootstrap channel is open.
std::string host_outcome(const std::function<Channel(RawPeer&)>& open_channels,
                         const std::function<void(webrtc::DataChannelInterface&)>& act) {
  HostSide host;
  RawPeer player;
  host.on_event = [&](HostSide&, const json& event) {
    if (named(event, "description")) {
      player.apply_remote(webrtc::SdpType::kAnswer, event["sdp"].get<std::string>());
    } else if (named(event, "candidate")) {
      add_candidate(player, event["mid"], event["mline"], event["candidate"]);
    }
  };
  player.on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
    orv_webrtc_candidate(host.handle(), mid.c_str(), mline, text.c_str(), 1);
  };
  if (host.create(internet_config("host")) == nullptr || !player.start()) return "set-up failed";
  const auto bootstrap = open_channels(player);
  if (bootstrap == nullptr) return "no channel";
  const auto offer = player.describe(true);
  if (offer.empty() || orv_webrtc_description(host.handle(), "offer", offer.c_str(), 1) != 1) return "no offer";
  if (eventually([&] { return bootstrap->state() == webrtc::DataChannelInterface::kOpen || has_event(host, "closed"); })) {
    if (bootstrap->state() == webrtc::DataChannelInterface::kOpen) act(*bootstrap);
  }
  // A session the engine keeps is ended by the test: "LOCAL_CANCELLED".
  if (!host.wait_for_event("closed", 3s)) orv_webrtc_cancel(host.handle());
  return closed_reason(host);
}

Channel bootstrap_only(RawPeer& peer) {
  return create(peer, std::string("orv2:bootstrap:") + internet_attempt_id, "orv-stream-v2");
}

TEST(Wire, WhatTheOtherSidePutsOnTheBootstrapStream) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  auto swapped = player_metadata();
  std::swap(swapped["from"], swapped["to"]);
  auto epoch = player_metadata();
  epoch["transport_epoch"] = 8;
  struct Case {
    const char* name;
    std::function<void(webrtc::DataChannelInterface&)> act;
    const char* reason;
  } cases[] = {
      {"the expected metadata", [](auto& c) { send(c, player_metadata().dump()); }, "LOCAL_CANCELLED"},
      {"metadata with from and to not exchanged", [&](auto& c) { send(c, swapped.dump()); }, "RTC_OPERATION_FAILED"},
      {"metadata of another transport epoch", [&](auto& c) { send(c, epoch.dump()); }, "RTC_OPERATION_FAILED"},
      {"metadata longer than 2,048 bytes",
       [](auto& c) { send(c, player_metadata().dump() + std::string(2048, ' ')); }, "RTC_OPERATION_FAILED"},
      {"metadata as a text message", [](auto& c) { send(c, player_metadata().dump(), false); }, "RTC_CHANNEL_MESSAGE"},
      {"a text message after the metadata",
       [](auto& c) {
         send(c, player_metadata().dump());
         send(c, "hello", false);
       },
       "RTC_CHANNEL_MESSAGE"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_outcome(bootstrap_only, c.act), c.reason) << c.name;
}

TEST(Wire, ChannelsTheHostRefusesToAdopt) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const std::string id = "c0000000000000000000000000000001";
  struct Case {
    const char* name;
    std::function<Channel(RawPeer&)> open;
    const char* reason;
  } cases[] = {
      {"bootstrap of another attempt",
       [](RawPeer& p) { return create(p, "orv2:bootstrap:00000000000000000000000000000000", "orv-stream-v2"); },
       "RTC_OPERATION_FAILED"},
      {"bootstrap with the local protocol",
       [](RawPeer& p) { return create(p, std::string("orv2:bootstrap:") + internet_attempt_id, "orv-stream-local-v1"); },
       "RTC_OPERATION_FAILED"},
      {"unordered bootstrap",
       [](RawPeer& p) { return create(p, std::string("orv2:bootstrap:") + internet_attempt_id, "orv-stream-v2", false); },
       "RTC_OPERATION_FAILED"},
      {"a label of another format",
       [&](RawPeer& p) {
         create(p, "orv3:control:" + id, "orv-stream-v2");
         return bootstrap_only(p);
       },
       "RTC_OPERATION_FAILED"},
      {"a control stream with an upper-case id",
       [](RawPeer& p) {
         create(p, "orv2:control:C0000000000000000000000000000001", "orv-stream-v2");
         return bootstrap_only(p);
       },
       "RTC_OPERATION_FAILED"},
      {"an ordered input stream",
       [&](RawPeer& p) {
         create(p, "orv2:input:" + id, "orv-stream-input-v2");
         return bootstrap_only(p);
       },
       "RTC_OPERATION_FAILED"},
      {"a callback stream from the Player",
       [&](RawPeer& p) {
         create(p, "orv2:callback:" + id, "orv-stream-v2");
         return bootstrap_only(p);
       },
       "RTC_OPERATION_FAILED"},
      {"a control stream", [&](RawPeer& p) {
         create(p, "orv2:control:" + id, "orv-stream-v2");
         return bootstrap_only(p);
       },
       "LOCAL_CANCELLED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_outcome(c.open, [](auto& channel) { send(channel, player_metadata().dump()); }), c.reason)
        << c.name;
  }
}

}  // namespace
}  // namespace orv::test
