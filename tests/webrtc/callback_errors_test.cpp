// A host callback cut short by an exception, one row per callback kind: the
// media callbacks (on_video_frame, on_audio) cancel the peer; an exception from
// permitted counts as a refusal, so the native side drains; verify_binding,
// on_stream_data and on_input fail the operation that called them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "isolated_network.h"
#include "media_feeds.h"
#include "media_session.h"
#include "session_events.h"

namespace orv::test {
namespace {

const std::string input_id = "a0000000000000000000000000000001";

// Throws from the callback it is installed in once armed, counting the throws.
struct Failing {
  std::atomic<bool> armed{false};
  std::atomic<int> thrown{0};
  void maybe_throw() {
    if (!armed.load()) return;
    ++thrown;
    throw std::runtime_error("host failure");
  }
};

// The side's first "closed" or "media_ended" event, as "event reason".
std::string outcome(HostSide& side) {
  const auto event = side.wait_for([](const json& e) { return named(e, "closed") || named(e, "media_ended"); }, 15s);
  return event ? (*event)["event"].get<std::string>() + " " + (*event)["reason"].get<std::string>() : "none";
}

// An input packet for the Host (direction marker 3), 32 bytes.
std::string host_input() {
  std::string packet(32, '\0');
  packet[4] = 3;
  return packet;
}

TEST(CallbackErrors, EachKindEndsOrDrainsTheSessionAsItsRuleSays) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* callback;
    bool on_host;  // whose callback throws
    // Installs the throwing callback on the session (before any event).
    std::function<void(MediaSession&, Failing&)> install;
    bool during_binding;  // armed before the sessions bind, not once media flows
    // After both sides are media-ready: makes the engine call the callback.
    std::function<bool(MediaSession&)> trigger;
    const char* outcome;
  } cases[] = {
      {"verify_binding", true, [](MediaSession& s, Failing& f) { s.host.on_verify = [&f] { f.maybe_throw(); }; },
       true, nullptr, "closed RTC_OPERATION_FAILED"},
      {"on_stream_data", true,
       [](MediaSession& s, Failing& f) { s.host.on_stream_message = [&f](const auto&) { f.maybe_throw(); }; }, false,
       [](MediaSession& s) { return orv_webrtc_write(s.player.handle(), control_id, "x", 1) == 1; },
       "closed RTC_OPERATION_FAILED"},
      {"on_input", true,
       [](MediaSession& s, Failing& f) { s.host.on_input_packet = [&f](const void*, unsigned) { f.maybe_throw(); }; },
       false,
       [](MediaSession& s) {
         if (orv_webrtc_open(s.player.handle(), "input", input_id.c_str()) != 1 ||
             !stream_event(s.player, "stream_open", input_id)) {
           return false;
         }
         const auto packet = host_input();
         return eventually([&] { return orv_webrtc_input(s.player.handle(), packet.data(), 32) == 1; }, 10s);
       },
       "closed RTC_OPERATION_FAILED"},
      {"permitted", true, [](MediaSession& s, Failing& f) { s.host.on_permitted = [&f] { f.maybe_throw(); }; }, false,
       [](MediaSession&) { return true; }, "media_ended NATIVE_PERMISSION_ENDED"},
      {"on_video_frame", false,
       [](MediaSession& s, Failing& f) {
         s.player.on_video_frame = [&f, shown = s.player.on_video_frame](const orv_webrtc_frame& frame) {
           f.maybe_throw();
           shown(frame);
         };
       },
       false, [](MediaSession&) { return true; }, "closed LOCAL_CANCELLED"},
      {"on_audio", false,
       [](MediaSession& s, Failing& f) {
         s.player.on_audio = [&f, played = s.player.on_audio](const std::int16_t* pcm, unsigned frames,
                                                               std::int64_t timestamp) {
           f.maybe_throw();
           played(pcm, frames, timestamp);
         };
       },
       false, [](MediaSession&) { return true; }, "closed LOCAL_CANCELLED"},
  };
  for (const auto& c : cases) {
    Failing failing;  // outlives the session, whose callbacks use it
    MediaSession session(h264);
    c.install(session, failing);
    failing.armed = c.during_binding;
    const bool started = session.start(json{"screen", "audio", "input"});
    EXPECT_EQ(started, !c.during_binding) << c.callback;
    if (started) {
      ToneFeed tone(session.host, 1000, 500);
      PictureFeed feed(session.host, session.ledger, 320, 180, 30);
      // Media flows before the callback fails.
      ASSERT_TRUE(eventually([&] { return !session.shown_numbers().empty(); }, 15s))
          << c.callback << ": " << session.describe_codecs();
      failing.armed = true;
      ASSERT_TRUE(c.trigger(session)) << c.callback;
      EXPECT_EQ(outcome(c.on_host ? session.host : session.player), c.outcome) << c.callback;
    } else {
      EXPECT_EQ(outcome(c.on_host ? session.host : session.player), c.outcome) << c.callback;
    }
    EXPECT_GT(failing.thrown.load(), 0) << c.callback << ": the callback never failed";
  }
}

}  // namespace
}  // namespace orv::test
