// A host application may fill its peer's queue (256 tasks) with its own work
// at any moment; the engine's one-shot notices must still reach the peer
// thread, or the session waits for them for ever.
#include <gtest/gtest.h>

#include <future>

#include "held_player.h"
#include "isolated_network.h"
#include "media_feeds.h"
#include "media_session.h"
#include "session_events.h"

namespace orv::test {
namespace {

// The media boundary is reported by the outbound gate while the Host's peer
// thread is held inside "media_ready" and the flushes of 300 writes fill the
// queue behind it: once released, the Host must still announce it, so that
// the Player's gate opens and pictures arrive.
TEST(FullQueue, TheMediaBoundaryIsAnnouncedAfterTheHostFilledItsQueue) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  ThreadGate gate;  // outlives the session, whose Host enters it
  MediaSession session(h264);
  // Set before the first Host event, which the Player's offer starts.
  session.host.on_event = [relayed = session.host.on_event, &gate](HostSide& side, const json& event) {
    relayed(side, event);
    if (named(event, "media_ready")) gate.enter();
  };
  auto started = std::async(std::launch::async, [&] { return session.start(); });
  struct Opener {
    ThreadGate& gate;
    ~Opener() { gate.release(); }  // on every path, before the session ends
  } opener{gate};
  ASSERT_TRUE(gate.wait_held()) << "the Host never became media-ready";

  int written = 0;
  for (int i = 0; i < 300; ++i) written += orv_webrtc_write(session.host.handle(), control_id, "x", 1) == 1;
  EXPECT_EQ(written, 300);
  ASSERT_EQ(orv_webrtc_close_stream(session.host.handle(), "00000000000000000000000000000000"), 0)
      << "the queue is not full";

  ToneFeed tone(session.host, 1000, 500);
  PictureFeed feed(session.host, session.ledger, 320, 180, 30);
  // The encoder goes on while the peer thread is held: the epoch's first key
  // frame and audio frame reach the gate, which reports the boundary now.
  ASSERT_TRUE(eventually([&] { return session.encoder.counters().delivered >= 15; }, 10s))
      << session.describe_codecs();
  gate.release();
  ASSERT_TRUE(started.get());
  EXPECT_TRUE(eventually([&] { return session.shown_numbers().size() >= 15; }, 15s))
      << "shown " << session.shown_numbers().size() << " of " << feed.submitted() << " submitted; "
      << session.describe_codecs();
  EXPECT_FALSE(has_event(session.host, "closed"));
  EXPECT_FALSE(has_event(session.player, "closed"));
}

}  // namespace
}  // namespace orv::test
