// A Host that submits pictures but pushes no audio: its media epoch begins
// with the first video key frame and the first audio frame, so it sends no
// media packet at all, over the direct path and through a TURN relay alike
// (Debian's coturn in the Host's namespace of a split network, both peers
// relay-only); once it pushes silence, the same session streams its pictures.
// Two plain library peers without any audio, through the same relay, stream
// their video from the start: the wait is the engine's, not the library's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "instant_codecs.h"
#include "media_feeds.h"
#include "media_session.h"
#include "plain_video_pair.h"
#include "rtc_base/time_utils.h"
#include "session_events.h"
#include "split_network.h"
#include "turn_server.h"

namespace orv::test {
namespace {

struct Path {
  const char* name;
  bool relayed;
};

void PrintTo(const Path& path, std::ostream* out) { *out << path.name; }

// The video sender's record of the Host's latest "stats" event; null before one.
json latest_video_sender(HostSide& host) {
  json found;
  for (const auto& event : host.events()) {
    if (named(event, "stats") && event.contains("sender") && event["sender"].contains("video")) {
      found = event["sender"]["video"];
    }
  }
  return found;
}

std::uint64_t counter(const json& record, const char* name) {
  return record.is_object() && record.contains(name) ? record[name].get<std::uint64_t>() : 0;
}

class SoundlessHost : public ::testing::TestWithParam<Path> {};

TEST_P(SoundlessHost, SendsNoPictureUntilItPushesAudio) {
  const auto& path = GetParam();
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  std::optional<TurnServer> turn;
  json extra = json::object();
  if (path.relayed) {
    turn.emplace(network);
    ASSERT_TRUE(turn->ready()) << "the TURN server did not answer";
    extra = {{"ice_servers", json::array({turn->ice_server()})}, {"relay_only", true}};
  }
  MediaSession session(h264, 60000, &network, extra);
  ASSERT_TRUE(session.start()) << session.describe_codecs();
  for (auto* side : {&session.host, &session.player}) {
    const auto ready = side->wait_for_event("ready", 5s);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["route"], path.relayed ? "relay" : "direct");
  }

  // Pictures only: the library encodes them (statistics say so), none leaves.
  PictureFeed feed(session.host, session.ledger, 320, 180, 30);
  ASSERT_TRUE(eventually([&] { return counter(latest_video_sender(session.host), "framesEncoded") >= 60; }, 15s))
      << session.describe_codecs();
  const auto silent = latest_video_sender(session.host);
  EXPECT_EQ(counter(silent, "packetsSent"), 0u) << silent.dump();
  EXPECT_EQ(session.decoder.counters().calls, 0u) << session.describe_codecs();
  EXPECT_TRUE(session.shown_numbers().empty());

  // Silence from now on: the epoch begins and the pictures are shown, the
  // first unit the Player's decoder gets being a key frame.
  ToneFeed silence(session.host, 0, 0);
  EXPECT_TRUE(eventually([&] { return session.shown_numbers().size() >= 30; }, 20s)) << session.describe_codecs();
  EXPECT_EQ(session.probe.first_keyframe.load(), 1);
  EXPECT_TRUE(eventually([&] { return counter(latest_video_sender(session.host), "packetsSent") > 0; }, 5s))
      << latest_video_sender(session.host).dump();
  feed.stop();
  silence.stop();
  EXPECT_FALSE(has_event(session.host, "closed"));
  EXPECT_FALSE(has_event(session.player, "closed"));
}

INSTANTIATE_TEST_SUITE_P(Paths, SoundlessHost, ::testing::Values(Path{"direct", false}, Path{"relay", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The plain peers in the same configuration: sender in the Host's namespace,
// receiver in the Player's, both relay-only, no audio at all.
TEST(SoundlessPlainPeers, StreamVideoThroughTheRelayFromTheStart) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  TurnServer turn(network);
  ASSERT_TRUE(turn.ready()) << "the TURN server did not answer";
  const InstantEncoder units("h264", 320, 180);
  PlainVideoSetup setup;
  setup.width = 320;
  setup.height = 180;
  setup.fps = 30;
  setup.max_bitrate_bps = 3'000'000;
  setup.audio = false;
  setup.key_unit = units.key_unit();
  for (std::size_t i = 0; i < units.delta_units(); ++i) setup.delta_units.push_back(units.delta_unit(i));
  setup.turn_url = turn.ice_server()["urls"][0];
  setup.turn_user = TurnServer::user;
  setup.turn_password = TurnServer::password;
  setup.in_sender = [&network](const std::function<void()>& work) { network.in_host(work); };
  setup.in_receiver = [&network](const std::function<void()>& work) { network.in_player(work); };
  // The receiver's decoder holds one standing picture, as a host decoder's
  // records hold theirs; the sender's frames here carry none.
  setup.decoder_pictures = true;
  const std::int64_t pictures_before = Picture::alive();
  std::atomic<std::uint32_t> decoded{0};
  PlainVideoProbes probes;
  probes.decoding = [&decoded](std::uint32_t, const std::uint8_t*, std::size_t) { ++decoded; };
  auto pair_owner = std::make_unique<PlainVideoPair>(setup, probes);
  PlainVideoPair& pair = *pair_owner;
  ASSERT_TRUE(pair.start()) << "the plain peers did not connect through the relay";
  const auto description = pair.sender_description();
  EXPECT_NE(description.find(" typ relay"), std::string::npos) << description;
  EXPECT_EQ(description.find(" typ host"), std::string::npos) << description;
  std::atomic<bool> running{true};
  std::thread feed([&] {
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t number = 1; running; ++number) {
      pair.submit(number, rtc::TimeMicros());
      next += std::chrono::microseconds(1'000'000 / setup.fps);
      std::this_thread::sleep_until(next);
    }
  });
  EXPECT_TRUE(eventually([&] { return decoded.load() >= 30; }, 20s)) << decoded.load() << " units decoded";
  EXPECT_EQ(Picture::alive(), pictures_before + 1) << "the receiver's decoder holds exactly its standing picture";
  running = false;
  feed.join();
  pair_owner.reset();
  EXPECT_EQ(Picture::alive(), pictures_before) << "the standing picture goes with the receiver";
}

}  // namespace
}  // namespace orv::test
