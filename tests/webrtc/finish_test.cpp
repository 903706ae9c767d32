// The end of a streaming session as the Host's own objects see it: once the
// session has finished, its local tracks carry nothing any more. Linked
// statically to ask the peer.
#include <gtest/gtest.h>

#include "engine_state.h"
#include "isolated_network.h"
#include "media_feeds.h"
#include "media_session.h"
#include "session_events.h"

namespace orv::test {
namespace {

TEST(Finish, DisablesTheHostsLocalTracks) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  MediaSession session(h264);
  ASSERT_TRUE(session.start());
  ToneFeed tone(session.host, 1000, 500);
  PictureFeed feed(session.host, session.ledger, 320, 180, 30);
  ASSERT_TRUE(eventually([&] { return session.shown_numbers().size() >= 5; }, 30s)) << session.describe_codecs();
  const auto host = peer_of(session.host.handle());
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->local_tracks_enabled()) << "a streaming Host's tracks";
  orv_webrtc_cancel(session.host.handle());
  EXPECT_EQ(closed_reason(session.host), "LOCAL_CANCELLED");
  EXPECT_FALSE(host->local_tracks_enabled()) << "the finished Host's tracks are still enabled";
}

}  // namespace
}  // namespace orv::test
