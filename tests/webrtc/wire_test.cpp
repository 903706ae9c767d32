// The engine's Host against a Player made directly with the WebRTC library,
// so that the test can put on the wire what the engine never sends: text
// messages, wrong metadata, foreign labels and delivery options.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "binding_documents.h"
#include "held_player.h"
#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"
#include "raw_peer.h"
#include "sdp_text.h"
#include "session_events.h"

namespace orv::test {
namespace {

using Channel = rtc::scoped_refptr<webrtc::DataChannelInterface>;

// The metadata an engine Player would send on a stream.
json player_metadata(const std::string& kind = "bootstrap", const std::string& id = internet_attempt_id) {
  const auto config = internet_config("player");
  return {{"version", 3},
          {"kind", kind},
          {"id", id},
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

// A Host event that shows a session really formed.
using Proof = std::function<bool(const json&)>;

bool ready(const json& event) { return named(event, "ready"); }

Proof stream_event_for(const char* name, const std::string& id) {
  return [name, id](const json& event) { return named(event, name) && event.value("id", "") == id; };
}

std::string host_outcome(HostSide& host, RawPeer& player, const json& host_config,
                         const std::function<Channel(RawPeer&)>& open_channels,
                         const std::function<void(webrtc::DataChannelInterface&, const std::string&)>& act,
                         const Proof& formed = ready) {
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
  if (host.create(host_config) == nullptr || !player.start()) return "set-up failed";
  const auto bootstrap = open_channels(player);
  if (bootstrap == nullptr) return "no channel";
  const auto offer = player.describe(true);
  if (offer.empty() || orv_webrtc_description(host.handle(), "offer", offer.c_str(), 1) != 1) return "no offer";
  // A refusal may close the session before the channel opens; otherwise the
  // channel must open, so that a kept session is one that really formed.
  if (!eventually([&] { return bootstrap->state() == webrtc::DataChannelInterface::kOpen || has_event(host, "closed"); })) {
    return "the bootstrap channel never opened";
  }
  if (bootstrap->state() == webrtc::DataChannelInterface::kOpen) act(*bootstrap, offer);
  // A session the engine keeps must first show that it formed (`formed`),
  // then stay open for 3 s; the test then ends it: "LOCAL_CANCELLED".
  const auto first = host.wait_for([&](const json& event) { return named(event, "closed") || formed(event); }, 10s);
  if (!first) return "neither closed nor formed";
  if (!named(*first, "closed") && !host.wait_for_event("closed", 3s)) orv_webrtc_cancel(host.handle());
  return closed_reason(host);
}

// An engine Host negotiated with a raw Player whose channels `open_channels`
// made before the offer; `act` runs once the bootstrap channel is open.
std::string host_outcome(const std::function<Channel(RawPeer&)>& open_channels,
                         const std::function<void(webrtc::DataChannelInterface&)>& act, const Proof& formed = ready) {
  HostSide host;
  RawPeer player;
  return host_outcome(
      host, player, internet_config("host"), open_channels,
      [&](webrtc::DataChannelInterface& bootstrap, const std::string&) { act(bootstrap); }, formed);
}

Channel bootstrap_only(RawPeer& peer) {
  return create(peer, std::string("orv2:bootstrap:") + internet_attempt_id, "orv-stream-v2");
}

// After the bootstrap metadata: a control stream `id` that the Host reports
// open (which shows the metadata went through), or null; `stage` names the
// step reached.
Channel control_stream(HostSide& host, RawPeer& player, webrtc::DataChannelInterface& bootstrap,
                       const std::string& id, std::string& stage) {
  send(bootstrap, player_metadata().dump());
  stage = "control channel";
  auto channel = create(player, "orv2:control:" + id, "orv-stream-v2");
  if (channel == nullptr ||
      !eventually([&] { return channel->state() == webrtc::DataChannelInterface::kOpen; })) {
    return nullptr;
  }
  send(*channel, player_metadata("control", id).dump());
  stage = "control stream";
  return stream_event(host, "stream_open", id) ? channel : nullptr;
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

// A text message meets a Host whose queue is full, so that not even the end it
// calls for can be queued: the session still ends (cancelled), as it does for
// a binary message that cannot be queued, instead of going on without it.
TEST(Wire, ATextMessageMeetingAFullQueueStillEndsTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const std::string control = "c0000000000000000000000000000001";
  ThreadGate gate;  // outlives the Host, whose peer thread may still enter it
  HostSide host;
  RawPeer player;
  host.on_stream_message = [&](const HostSide::StreamMessage& message) {
    if (message.bytes == "hold") gate.enter();
  };
  Channel control_channel;
  std::string stage = "bootstrap";
  int queued = 0;
  bool ended_by_engine = false;
  const auto reason = host_outcome(
      host, player, internet_config("host"), bootstrap_only,
      [&](webrtc::DataChannelInterface& bootstrap, const std::string&) {
        control_channel = control_stream(host, player, bootstrap, control, stage);
        if (control_channel == nullptr) return;
        stage = "hold";
        send(*control_channel, "hold");
        if (!gate.wait_held()) return;
        // The text message waits on the Host behind the held delivery; the
        // queue is filled after it has arrived.
        send(*control_channel, "hello", /*binary=*/false);
        std::this_thread::sleep_for(1s);
        queued = fill_queue(host.handle());
        gate.release();
        stage = "end";
        ended_by_engine = host.wait_for_event("closed", 10s).has_value();
      });
  gate.release();  // on every path, before the Host is destroyed
  EXPECT_TRUE(ended_by_engine) << "stopped at " << stage;
  EXPECT_GT(queued, 0);
  EXPECT_EQ(reason, "LOCAL_CANCELLED") << "\"RTC_CHANNEL_MESSAGE\" means the queue had room again";
}

TEST(Wire, ChannelsTheHostRefusesToAdopt) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const std::string id = "c0000000000000000000000000000001";
  Channel control;  // the adopted control stream's channel, when a case makes one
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
         control = create(p, "orv2:control:" + id, "orv-stream-v2");
         return bootstrap_only(p);
       },
       "LOCAL_CANCELLED"},
  };
  // A kept session shows the control stream adopted: the Host reports it open
  // once its metadata arrived.
  const auto act = [&](webrtc::DataChannelInterface& bootstrap, const std::string&) {
    send(bootstrap, player_metadata().dump());
    if (control != nullptr &&
        eventually([&] { return control->state() == webrtc::DataChannelInterface::kOpen; }, 10s)) {
      send(*control, player_metadata("control", id).dump());
    }
  };
  for (const auto& c : cases) {
    HostSide host;
    RawPeer player;
    const auto reason =
        host_outcome(host, player, internet_config("host"), c.open, act, stream_event_for("stream_open", id));
    control = nullptr;  // while the raw Player that made it still exists
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

// Once bound, the other side's metadata on a gated stream must match too: on
// an "extension" stream a mismatch ends the session, on an "input" stream it
// retires input and the session goes on.
TEST(Wire, MetadataMismatchOnAGatedStreamOfABoundHost) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const std::string control = "c0000000000000000000000000000001";
  const std::string gated_id = "e0000000000000000000000000000001";
  struct Case {
    const char* kind;
    const char* protocol;
    bool ordered;
    const char* reason;
  } cases[] = {
      {"extension", "orv-stream-v2", true, "RTC_OPERATION_FAILED"},
      {"input", "orv-stream-input-v2", false, "LOCAL_CANCELLED"},
  };
  for (const auto& c : cases) {
    HostSide host;
    RawPeer player;
    Channel control_channel, gated;
    bool bound = false;
    std::string stage = "bootstrap";
    const auto reason = host_outcome(
        host, player, bindable_config("host"), bootstrap_only,
        [&](webrtc::DataChannelInterface& bootstrap, const std::string& offer) {
          control_channel = control_stream(host, player, bootstrap, control, stage);
          if (control_channel == nullptr) return;
          stage = "bind";
          const auto answer = host.wait_for_event("description");
          const auto binding = binding_for((*answer)["dtls_sha256"], internet::webrtc::fingerprint(offer),
                                           json{"screen", "audio", "input"});
          if (bind_peer(host, bind_text(binding)) != 1 || !host.wait_for_event("bound")) return;
          bound = true;
          gated = create(player, std::string("orv2:") + c.kind + ":" + gated_id, c.protocol, c.ordered);
          if (!eventually([&] { return gated->state() == webrtc::DataChannelInterface::kOpen; })) return;
          auto wrong = player_metadata(c.kind, gated_id);
          wrong["transport_epoch"] = 8;
          send(*gated, wrong.dump());
          if (std::string(c.kind) == "input") stream_event(host, "stream_closed", gated_id);
        },
        stream_event_for("stream_closed", gated_id));
    EXPECT_TRUE(bound) << c.kind << " stopped at " << stage;
    EXPECT_EQ(reason, c.reason) << c.kind;
    if (std::string(c.kind) == "input") {
      const auto closed = stream_event(host, "stream_closed", gated_id);
      ASSERT_TRUE(closed) << c.kind;
      EXPECT_EQ((*closed)["kind"], "input");
    }
  }
}

}  // namespace
}  // namespace orv::test
