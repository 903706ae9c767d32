// A decoder that hands its pictures back later than it takes frames (a
// hardware or frame-threaded decoder, one in its own pipeline) has every
// picture it returns shown: the library remembers enough frames in flight to
// match each returned picture to its frame.
#include <gtest/gtest.h>

#include "rtc_base/time_utils.h"
#include "test_peers.h"

namespace orv::webrtc_library_test {
namespace {

TEST(LateDecoder, EveryPictureHandedBackTwelveFramesLateIsRendered) {
  TestPeers peers(nullptr, nullptr);
  // Twelve frames in flight: what a stall of 200 ms at 60 fps releases at
  // once when a retransmission completes the frame it waited for.
  peers.codecs->decode_latency = 12;
  ASSERT_TRUE(negotiate(*peers.sender, *peers.receiver).ok());
  ASSERT_TRUE(peers.sender->wait_until([&] { return peers.sender->connected(); }));
  ASSERT_TRUE(peers.push_until([&] { return peers.codecs->returned.load() >= 40; }))
      << "the decoder handed back " << peers.codecs->returned.load() << " pictures of "
      << peers.codecs->decoded.load() << " decoded";
  const int returned = peers.codecs->returned.load();
  // Rendering follows on another thread, within a second; a dropped picture
  // is never rendered.
  const int64_t give_up_ms = rtc::TimeMillis() + 1000;
  peers.receiver->wait_until(
      [&] { return peers.receiver->frames_rendered() >= returned || rtc::TimeMillis() > give_up_ms; });
  EXPECT_GE(peers.receiver->frames_rendered(), returned)
      << peers.codecs->decoded.load() << " frames decoded, " << returned << " pictures handed back";
}

}  // namespace
}  // namespace orv::webrtc_library_test
