// Media recovery over a real loss of connectivity: the Host and the Player
// live in two network namespaces joined by one veth link, and the test takes
// that link down while media flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "media_feeds.h"
#include "media_session.h"
#include "session_events.h"
#include "split_network.h"
#include "turn_server.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;

// The position of the first event named `name` after position `from`.
std::optional<std::size_t> position(const std::vector<json>& events, const char* name, std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (named(events[i], name)) return i;
  }
  return std::nullopt;
}

std::size_t count(const std::vector<json>& events, const char* name) {
  return std::count_if(events.begin(), events.end(), [&](const json& e) { return named(e, name); });
}

// A media-ready session across the split network with pictures and a tone
// flowing, and at least `pictures` shown.
struct FlowingSession {
  SplitNetwork network;
  std::optional<TurnServer> turn;
  std::optional<MediaSession> session;
  std::optional<ToneFeed> tone;
  std::optional<PictureFeed> feed;

  bool start(std::size_t pictures, const json& extra = json::object(),
             const json& scopes = json{"screen", "audio"}) {
    if (!network.ready()) {
      ADD_FAILURE() << "cannot make the two network namespaces: " << network.problem();
      return false;
    }
    session.emplace(h264, 60000, &network, extra);
    if (!session->start(scopes)) return false;
    tone.emplace(session->host, 1000, 500);
    feed.emplace(session->host, session->ledger, 320, 180, 30);
    return eventually([&] { return session->shown_numbers().size() >= pictures; }, 20s);
  }

  // Starts the TURN server and names it in both configurations.
  bool start_relayed(std::size_t pictures, bool relay_only) {
    if (!network.ready()) return start(pictures);
    turn.emplace(network);
    if (!turn->ready()) {
      ADD_FAILURE() << "the TURN server did not answer";
      return false;
    }
    return start(pictures, {{"ice_servers", json::array({turn->ice_server()})}, {"relay_only", relay_only}});
  }

  // From now on the Player's namespace lets through nothing but UDP to and
  // from the TURN server's port: the direct paths (UDP and TCP) are gone, the
  // relay remains.
  bool block_direct_path() {
    const std::string port = std::to_string(TurnServer::port);
    const auto nft = [&](std::vector<std::string> words) {
      words.insert(words.begin(), "nft");
      return network.run_in_player(words);
    };
    return nft({"add", "table", "inet", "orvcut"}) &&
           nft({"add", "chain", "inet", "orvcut", "out", "{", "type", "filter", "hook", "output", "priority", "0", ";",
                "policy", "drop", ";", "}"}) &&
           nft({"add", "rule", "inet", "orvcut", "out", "udp", "dport", port, "accept"}) &&
           nft({"add", "chain", "inet", "orvcut", "in", "{", "type", "filter", "hook", "input", "priority", "0", ";",
                "policy", "drop", ";", "}"}) &&
           nft({"add", "rule", "inet", "orvcut", "in", "udp", "sport", port, "accept"});
  }

  ~FlowingSession() {
    if (feed) feed->stop();
    if (tone) tone->stop();
    session.reset();
  }
};

orv_webrtc_encoded unit_of_epoch(const std::vector<std::uint8_t>& bytes, std::uint32_t epoch) {
  return {bytes.data(), static_cast<std::uint32_t>(bytes.size()), 90000, 1, 1, epoch};
}

TEST(Recovery, ACutLinkPausesMediaAndTheSessionResumesInTheNextEpochOnce) {
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start(20)) << flowing.session->describe_codecs();
  auto& session = *flowing.session;
  auto& host = session.host;
  auto& player = session.player;

  ASSERT_TRUE(flowing.network.cut());
  ASSERT_TRUE(host.wait_for_event("recovering", 30s));
  ASSERT_TRUE(player.wait_for_event("recovering", 30s));
  // The link stays down until the Player has restarted ICE (3 s after its
  // recovery started), so the restart carries the recovery.
  ASSERT_TRUE(player.wait_for_event("reconnecting", 10s));
  ASSERT_TRUE(flowing.network.restore());
  const auto host_recovered = host.wait_for_event("recovered", 30s);
  const auto player_recovered = player.wait_for_event("recovered", 30s);
  ASSERT_TRUE(host_recovered && player_recovered) << session.describe_codecs();
  for (const auto& recovered : {*host_recovered, *player_recovered}) {
    EXPECT_EQ(recovered["media_epoch"], 2);
    EXPECT_EQ(recovered["capture_required"], false);  // this binding grants no input
  }

  // Pictures of the new epoch are decoded and shown, after every one of the first.
  ASSERT_TRUE(eventually([&] { return session.shown_in_epoch(2).size() >= 20; }, 20s))
      << "epoch 2 pictures shown: " << session.shown_in_epoch(2).size() << "; " << session.describe_codecs();
  const auto first = session.shown_in_epoch(1);
  const auto second = session.shown_in_epoch(2);
  EXPECT_TRUE(strictly_increasing(session.shown_numbers()));
  EXPECT_GT(second.front(), first.back());
  EXPECT_EQ(session.unreadable.load(), 0);

  // The first epoch is over on both bridges.
  const std::vector<std::uint8_t> bytes(64, 0x11);
  const auto old_unit = unit_of_epoch(bytes, 1);
  EXPECT_EQ(orv_webrtc_encoded_frame(host.handle(), &old_unit), 0);
  orv_webrtc_frame old_picture{};
  old_picture.width = 320;
  old_picture.height = 180;
  old_picture.epoch = 1;
  EXPECT_EQ(orv_webrtc_decoded_frame(player.handle(), &old_picture), 0);

  // The Player restarted ICE; the Host never did. Events in order on each side.
  const auto player_events = player.events();
  const auto player_recovering = position(player_events, "recovering");
  const auto reconnecting = position(player_events, "reconnecting", player_recovering.value_or(0));
  ASSERT_TRUE(player_recovering && reconnecting);
  EXPECT_TRUE(position(player_events, "recovered", *reconnecting));
  EXPECT_LE(count(player_events, "reconnecting"), 2u);
  const auto host_events = host.events();
  EXPECT_EQ(count(host_events, "reconnecting"), 0u);
  EXPECT_TRUE(position(host_events, "recovered", *position(host_events, "recovering")));
  EXPECT_TRUE(position(host_events, "input_released"));
  // The control stream outlives the recovery.
  const std::string hello = "after recovery";
  ASSERT_EQ(orv_webrtc_write(player.handle(), control_id, hello.data(), hello.size()), 1);
  EXPECT_TRUE(eventually([&] {
    for (const auto& message : host.stream_messages()) {
      if (message.bytes == hello) return true;
    }
    return false;
  }, 10s));

  // A session recovers once: the next cut ends it.
  ASSERT_TRUE(flowing.network.cut());
  EXPECT_EQ(closed_reason(host, 40s), "RTC_RECOVERY_ENDED");
  EXPECT_EQ(closed_reason(player, 40s), "RTC_RECOVERY_ENDED");
  EXPECT_EQ(count(player.events(), "recovering"), 1u);
}

TEST(Recovery, ACutLongerThanTheAttemptEndsTheSession) {
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start(10)) << flowing.session->describe_codecs();
  auto& player = flowing.session->player;
  auto& host = flowing.session->host;
  ASSERT_TRUE(flowing.network.cut());
  ASSERT_TRUE(player.wait_for_event("recovering", 30s));
  const auto started = Clock::now();
  EXPECT_EQ(closed_reason(player, 30s), "RTC_RECOVERY_ENDED");
  // Fifteen seconds after its start, not before.
  EXPECT_GE(Clock::now() - started, 14s);
  EXPECT_EQ(closed_reason(host, 30s), "RTC_RECOVERY_ENDED");
  EXPECT_EQ(count(player.events(), "recovered"), 0u);
  EXPECT_LE(count(player.events(), "reconnecting"), 2u);
}

TEST(Recovery, APauseFromTheOtherSideRecoversBothSidesWithoutARestart) {
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start(10)) << flowing.session->describe_codecs();
  auto& session = *flowing.session;
  // The Player's host application writes the pause on the bootstrap stream
  // itself; the Host pauses, and its own pause makes the Player follow.
  const auto pause = json{{"op", "pause_media"}, {"media_epoch", 2}, {"binding_digest", session.digest}}.dump();
  ASSERT_EQ(orv_webrtc_write(session.player.handle(), internet_attempt_id, pause.data(),
                             static_cast<unsigned>(pause.size())),
            1);
  for (auto* side : {&session.host, &session.player}) {
    const auto recovered = side->wait_for_event("recovered", 20s);
    ASSERT_TRUE(recovered);
    EXPECT_EQ((*recovered)["media_epoch"], 2);
    EXPECT_EQ(count(side->events(), "reconnecting"), 0u);  // ICE never went away
  }
  EXPECT_TRUE(eventually([&] { return session.shown_in_epoch(2).size() >= 10; }, 20s)) << session.describe_codecs();
}

TEST(Recovery, WithInputGrantedTheResumeAsksForCaptureAndATelevisionNeverRecovers) {
  const json with_input = {"screen", "audio", "input"};
  {
    SCOPED_TRACE("input granted");
    FlowingSession flowing;
    ASSERT_TRUE(flowing.start(10, json::object(), with_input)) << flowing.session->describe_codecs();
    auto& player = flowing.session->player;
    ASSERT_TRUE(flowing.network.cut());
    ASSERT_TRUE(player.wait_for_event("recovering", 30s));
    ASSERT_TRUE(flowing.network.restore());
    for (auto* side : {&flowing.session->host, &player}) {
      const auto recovered = side->wait_for_event("recovered", 30s);
      ASSERT_TRUE(recovered);
      EXPECT_EQ((*recovered)["capture_required"], true);
    }
  }
  {
    SCOPED_TRACE("television with input granted");
    FlowingSession flowing;
    ASSERT_TRUE(flowing.start(10, {{"android_tv", true}}, with_input)) << flowing.session->describe_codecs();
    ASSERT_TRUE(flowing.network.cut());
    for (auto* side : {&flowing.session->host, &flowing.session->player}) {
      EXPECT_EQ(closed_reason(*side, 30s), "RTC_RECOVERY_ENDED");
      EXPECT_FALSE(has_event(*side, "recovering"));
    }
  }
}

// The routes the statistics reported on one side: "ready"'s, then every "route".
std::vector<std::string> routes(HostSide& side) {
  std::vector<std::string> seen;
  for (const auto& event : side.events()) {
    if (named(event, "ready") || named(event, "route")) seen.push_back(event["route"]);
  }
  return seen;
}

TEST(Route, ASessionForcedThroughTheRelayReportsRelay) {
  FlowingSession flowing;
  // No direct UDP at all: pictures can only arrive through the TURN server.
  ASSERT_TRUE(flowing.network.ready()) << flowing.network.problem();
  ASSERT_TRUE(flowing.block_direct_path()) << flowing.network.problem();
  ASSERT_TRUE(flowing.start_relayed(20, /*relay_only=*/true)) << flowing.session->describe_codecs();
  for (auto* side : {&flowing.session->host, &flowing.session->player}) {
    EXPECT_EQ(routes(*side), std::vector<std::string>{"relay"});
    const auto stats = side->wait_for_event("stats", 5s);
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["route"], "relay");
  }
}

TEST(Route, ASwitchFromTheDirectPathToTheRelayIsAnnouncedOnce) {
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start_relayed(20, /*relay_only=*/false)) << flowing.session->describe_codecs();
  auto& session = *flowing.session;
  for (auto* side : {&session.host, &session.player}) ASSERT_EQ(routes(*side), std::vector<std::string>{"direct"});

  ASSERT_TRUE(flowing.block_direct_path()) << flowing.network.problem();
  const auto shown_before = session.shown_numbers().size();
  for (auto* side : {&session.host, &session.player}) {
    ASSERT_TRUE(side->wait_for([](const json& e) { return named(e, "route"); }, 40s));
  }
  // Pictures go on through the relay, and a few more statistics cycles bring
  // no further route change.
  EXPECT_TRUE(eventually([&] { return session.shown_numbers().size() >= shown_before + 60; }, 30s))
      << session.describe_codecs();
  for (auto* side : {&session.host, &session.player}) {
    EXPECT_EQ(routes(*side), (std::vector<std::string>{"direct", "relay"}));
  }
  EXPECT_FALSE(has_event(session.host, "closed"));
  EXPECT_FALSE(has_event(session.player, "closed"));
}

}  // namespace
}  // namespace orv::test
