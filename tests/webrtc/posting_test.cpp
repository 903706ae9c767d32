// The exports' argument checks, unknown handles and the per-peer post budget.
#include <gtest/gtest.h>

#include <string>

#include "held_player.h"
#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"
#include "session_events.h"

namespace orv::test {
namespace {

// It is exactly 32 characters long, the longest id the tests treat as valid; stream_id + "0" has
// 33 and is answered -1. No test here gets a stream opened under it.
const std::string stream_id = "fedcba9876543210fedcba9876543210";

struct ExportCase {
  const char* name;
  std::function<int(void*)> call;
  int unknown;  // answer for a handle that names no peer
};

// Builds one call per export that returns an answer; cancel and destroy have nothing to compare
// and are called separately. The arguments are static because the lambdas capture nothing and run
// after this function has returned.
std::vector<ExportCase> every_export() {
  static const orv_webrtc_frame frame{};
  static const orv_webrtc_encoded unit{};
  static const std::int16_t pcm[960] = {};
  return {
      {"offer", [](void* h) { return orv_webrtc_offer(h, 0); }, -1},
      {"description", [](void* h) { return orv_webrtc_description(h, "offer", "v=0", 1); }, -1},
      {"candidate", [](void* h) { return orv_webrtc_candidate(h, "0", 0, "candidate:1", 1); }, -1},
      {"open", [](void* h) { return orv_webrtc_open(h, "control", stream_id.c_str()); }, -1},
      {"close_stream", [](void* h) { return orv_webrtc_close_stream(h, stream_id.c_str()); }, -1},
      {"bind", [](void* h) { return orv_webrtc_bind(h, "{}", 2); }, -1},
      {"write", [](void* h) { return orv_webrtc_write(h, stream_id.c_str(), "x", 1); }, -1},
      {"input", [](void* h) { return orv_webrtc_input(h, "x", 1); }, -1},
      {"audio", [](void* h) { return orv_webrtc_audio(h, pcm, 480, 1); }, -1},
      {"note_input", [](void* h) { return orv_webrtc_note_input(h, 1, 1); }, 0},
      {"video", [](void* h) { return orv_webrtc_video(h, &frame); }, 0},
      {"encoded_frame", [](void* h) { return orv_webrtc_encoded_frame(h, &unit); }, 0},
      {"drop_encoded", [](void* h) { return orv_webrtc_drop_encoded(h, 1, 1); }, 0},
      {"decoded_frame", [](void* h) { return orv_webrtc_decoded_frame(h, &frame); }, 0},
  };
}

// Tries three kinds of handle that name no peer: one never issued, a null one, and one whose peer
// has been destroyed. The last was valid once, which the ASSERT on create proves, so it shows that
// destroying a peer retires its handle.
TEST(Exports, AnswerUnknownAndDestroyedHandlesWithoutTouchingAPeer) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide destroyed;
  void* stale = destroyed.create(internet_config("player"));
  ASSERT_NE(stale, nullptr);
  destroyed.destroy();
  for (void* handle : {unissued_handle(), static_cast<void*>(nullptr), stale}) {
    for (const auto& c : every_export()) EXPECT_EQ(c.call(handle), c.unknown) << c.name << " " << handle;
    // These two only have to return. For `stale` the destroy is a second one on the same handle.
    orv_webrtc_cancel(handle);
    orv_webrtc_destroy(handle);
  }
  // The HostSide outlives its peer so that its event list can still be read. An event in it would
  // mean that a call above reached the destroyed peer.
  EXPECT_TRUE(destroyed.events().empty());
}

// The peer exists but bind was never called on it. A malformed argument is still told apart from
// absent media: write answers 0 for a well-formed id without a stream, but -1 for length 0, null
// data, 65537 bytes or a 33-byte id.
TEST(Exports, AnswerAnUnboundPeerAsOneWithoutMedia) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide host;
  void* peer = host.create(internet_config("host"));
  ASSERT_NE(peer, nullptr);
  const orv_webrtc_frame frame{};
  const orv_webrtc_encoded unit{};
  const std::int16_t pcm[960] = {};
  EXPECT_EQ(orv_webrtc_write(peer, stream_id.c_str(), "x", 1), 0) << "no such stream";
  EXPECT_EQ(orv_webrtc_write(peer, stream_id.c_str(), "x", 0), -1);
  EXPECT_EQ(orv_webrtc_write(peer, stream_id.c_str(), nullptr, 1), -1);
  EXPECT_EQ(orv_webrtc_write(peer, stream_id.c_str(), std::string(65537, 'x').data(), 65537), -1);
  EXPECT_EQ(orv_webrtc_write(peer, (stream_id + "0").c_str(), "x", 1), -1) << "id over 32 bytes";
  EXPECT_EQ(orv_webrtc_input(peer, "x", 1), -1) << "not bound";
  EXPECT_EQ(orv_webrtc_note_input(peer, 1, 1), 0);
  EXPECT_EQ(orv_webrtc_video(peer, nullptr), 0);
  EXPECT_EQ(orv_webrtc_video(peer, &frame), 0);
  EXPECT_EQ(orv_webrtc_encoded_frame(peer, &unit), 0);
  EXPECT_EQ(orv_webrtc_encoded_frame(peer, nullptr), 0);
  EXPECT_EQ(orv_webrtc_drop_encoded(peer, 1, 1), 0);
  EXPECT_EQ(orv_webrtc_decoded_frame(peer, &frame), 0);
  // The answer is 0, while the same call on a handle without a peer gives -1 in every_export(), so
  // a caller can tell the two apart.
  EXPECT_EQ(orv_webrtc_audio(peer, pcm, 480, 1), 0);
  EXPECT_TRUE(host.events().empty());
}

// `expected` is 1 when the call was queued for the peer and -1 when its arguments were refused. A
// 1 says nothing about what the task later makes of the text.
struct ArgumentCase {
  const char* name;
  // Selects local_config over internet_config. The limit on a description depends on it: 65537
  // bytes are refused for an internet peer and queued for a local one.
  bool local;
  std::function<int(void*)> call;
  int expected;
};

// Limits are tested on both sides where possible: a candidate of 8192 bytes is queued and one of
// 8193 refused, and bind takes 16384 bytes but not 16385. The accepted texts are mere filler, so
// an answer of 1 shows that only the size was judged before posting.
TEST(Exports, CheckTextLimitsBeforePosting) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const std::string sdp_65537(65537, 'v');
  const std::string candidate_8192(8192, 'c');
  const std::string candidate_8193(8193, 'c');
  const ArgumentCase cases[] = {
      {"offer restart 2", false, [](void* h) { return orv_webrtc_offer(h, 2); }, -1},
      {"offer restart 1 is queued", false, [](void* h) { return orv_webrtc_offer(h, 1); }, 1},
      {"candidate empty mid", false, [&](void* h) { return orv_webrtc_candidate(h, "", 0, "candidate:1", 1); }, -1},
      {"candidate mid of 65 bytes", false,
       [&](void* h) { return orv_webrtc_candidate(h, std::string(65, 'm').c_str(), 0, "candidate:1", 1); }, -1},
      {"candidate of 8193 bytes", false,
       [&](void* h) { return orv_webrtc_candidate(h, "0", 0, candidate_8193.c_str(), 1); }, -1},
      {"candidate of 8192 bytes", false,
       [&](void* h) { return orv_webrtc_candidate(h, "0", 0, candidate_8192.c_str(), 1); }, 1},
      {"candidate null text", false, [&](void* h) { return orv_webrtc_candidate(h, "0", 0, nullptr, 1); }, -1},
      {"description of 65537 bytes, internet", false,
       [&](void* h) { return orv_webrtc_description(h, "answer", sdp_65537.c_str(), 1); }, -1},
      {"description of 65537 bytes, local", true,
       [&](void* h) { return orv_webrtc_description(h, "answer", sdp_65537.c_str(), 1); }, 1},
      {"description type of 17 bytes", false,
       [&](void* h) { return orv_webrtc_description(h, std::string(17, 't').c_str(), "v=0", 1); }, -1},
      {"description empty sdp", false, [&](void* h) { return orv_webrtc_description(h, "answer", "", 1); }, -1},
      {"open kind of 33 bytes", false,
       [&](void* h) { return orv_webrtc_open(h, std::string(33, 'k').c_str(), stream_id.c_str()); }, -1},
      {"open empty id", false, [&](void* h) { return orv_webrtc_open(h, "control", ""); }, -1},
      {"close_stream id of 33 bytes", false,
       [&](void* h) { return orv_webrtc_close_stream(h, (stream_id + "0").c_str()); }, -1},
      {"bind null", false, [&](void* h) { return orv_webrtc_bind(h, nullptr, 2); }, -1},
      {"bind length 0", false, [&](void* h) { return orv_webrtc_bind(h, "{}", 0); }, -1},
      {"bind length 16385", false,
       [&](void* h) { return orv_webrtc_bind(h, std::string(16385, ' ').data(), 16385); }, -1},
      {"bind length 16384", false,
       [&](void* h) { return orv_webrtc_bind(h, std::string(16384, ' ').data(), 16384); }, 1},
  };
  for (const auto& c : cases) {
    // A new peer for each case, so that a task queued by one case, or its effect on the peer,
    // cannot change the answer of the next.
    HostSide player;
    void* peer = player.create(c.local ? local_config("player", player_address, host_address)
                                       : internet_config("player"));
    ASSERT_NE(peer, nullptr) << c.name;
    EXPECT_EQ(c.call(peer), c.expected) << c.name;
  }
}

// The peer has to be held before the queue is filled; a running peer would work off tasks during
// the count and the total would vary.
TEST(PostBudget, HoldsAt256PendingTasks) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HeldPlayer player;
  ASSERT_NE(player.peer, nullptr);
  ASSERT_TRUE(player.hold());
  EXPECT_EQ(player.fill(), 256);
  EXPECT_EQ(orv_webrtc_open(player.peer, "control", stream_id.c_str()), 0);
  // A refused argument is answered -1 as well (restart 2 above), so offer's answer alone does not
  // tell a full queue from a bad call, unlike the 0 of open and candidate.
  EXPECT_EQ(orv_webrtc_offer(player.peer, 0), -1) << "offer answers -1 when the queue is full";
  EXPECT_EQ(orv_webrtc_candidate(player.peer, "0", 0, "candidate:1", 1), 0);
}

// Each text is 131072 bytes, and 32 x 131072 = 4194304 bytes, exactly 4 MiB. 32 tasks are far
// below the limit of 256, so it must be the text budget that stops the loop.
TEST(PostBudget, HoldsAtFourMebibytesOfPendingText) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HeldPlayer player;
  ASSERT_NE(player.peer, nullptr);
  ASSERT_TRUE(player.hold());
  const std::string sdp(131072, 'v');
  // The bound of 40 ends the loop even if no budget applied. As expected, the 33rd description is
  // not queued and the count stays at 32.
  int queued = 0;
  while (queued < 40 && orv_webrtc_description(player.peer, "answer", sdp.c_str(), 1) == 1) ++queued;
  EXPECT_EQ(queued, 32) << "32 x 128 KiB fill the 4 MiB budget";
  EXPECT_EQ(orv_webrtc_candidate(player.peer, "0", 0, "c", 1), 0) << "one more byte of text";
  // The 32-byte stream id does not count as text here, or this call would be refused like the
  // candidate.
  EXPECT_EQ(orv_webrtc_close_stream(player.peer, stream_id.c_str()), 1) << "a task without text still fits";
}

// The budget comes back whole: a Host held inside its answer takes 256 tasks,
// runs them once released, and held again inside its next answer takes 256
// more. Both sides' addresses match no interface, so no gathered candidate
// takes a place behind the test's back.
TEST(PostBudget, ReturnsTheBudgetWhenTasksRun) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  ThreadGate first, second;  // outlive the Host, whose peer thread enters them
  HostSide player, host;
  // Set before create() so that the first event already finds it. The handler runs on the Host's
  // peer thread, so entering a gate stops that thread inside its answer: epoch 1 enters `first`, a
  // later one `second`. The player has no handler and stays free to make the offer.
  host.on_event = [&](HostSide&, const json& event) {
    if (event["event"] == "description") (event["negotiation_epoch"] == 1 ? first : second).enter();
  };
  // A failed ASSERT returns at once, and the Host's thread would then still be stuck in a gate
  // while the Host is torn down. On the normal path both gates are released a second time here, so
  // release() has to bear being repeated.
  struct Opener {
    ThreadGate& first;
    ThreadGate& second;
    ~Opener() {  // on every path, before the Host is destroyed
      first.release();
      second.release();
    }
  } opener{first, second};
  ASSERT_NE(player.create(local_config("player", "10.77.0.250", "10.77.0.251")), nullptr);
  ASSERT_NE(host.create(local_config("host", "10.77.0.251", "10.77.0.250")), nullptr);
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  const auto offer = player.wait_for_event("description");
  ASSERT_TRUE(offer);
  const auto sdp = (*offer)["sdp"].get<std::string>();
  ASSERT_EQ(orv_webrtc_description(host.handle(), "offer", sdp.c_str(), 1), 1);
  // Filling may start only once the thread is known to be inside the gate; before that it could
  // still take tasks off the queue.
  ASSERT_TRUE(first.wait_held());
  // The description task being run no longer takes a place, since 256 more tasks fit beside it.
  ASSERT_EQ(fill_queue(host.handle()), 256);
  // The queue is still full at this moment, so the next description is retried for up to 10 s
  // until the freed thread has worked off a task.
  first.release();
  // The same offer again, as the next negotiation: queued once a place is free.
  ASSERT_TRUE(eventually([&] { return orv_webrtc_description(host.handle(), "offer", sdp.c_str(), 2) == 1; }, 10s));
  ASSERT_TRUE(second.wait_held()) << "no answer to the second offer";
  // The second description was queued behind fillers, so their places must have been returned by
  // now. A single place lost on the way would make this 255.
  EXPECT_EQ(fill_queue(host.handle()), 256) << "the places of the first 256 tasks came back";
  second.release();
  EXPECT_FALSE(has_event(host, "closed"));
}

// Waiting for the "closed" event matters, as it marks the point from which work is refused. A
// closed peer whose handle still exists answers open with 0, where a destroyed one gives -1.
TEST(Exports, RefuseWorkOnceThePeerClosed) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide player;
  void* peer = player.create(internet_config("player"));
  ASSERT_NE(peer, nullptr);
  orv_webrtc_cancel(peer);
  const auto closed = player.wait_for_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "LOCAL_CANCELLED");
  EXPECT_EQ(orv_webrtc_open(peer, "control", stream_id.c_str()), 0);
  EXPECT_EQ(orv_webrtc_close_stream(peer, stream_id.c_str()), 0);
  EXPECT_EQ(orv_webrtc_description(peer, "answer", "v=0", 1), 0);
  EXPECT_EQ(orv_webrtc_offer(peer, 0), -1);
  // The same write was answered 0 on an open peer without the stream; after closing it is -1.
  EXPECT_EQ(orv_webrtc_write(peer, stream_id.c_str(), "x", 1), -1);
}

}  // namespace
}  // namespace orv::test
