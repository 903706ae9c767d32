// Video and audio between two real peers through the C interface, with the
// host application's own codecs on GStreamer: the Host submits numbered
// pictures and a stereo tone, the Player shows decoded pictures and plays the
// sound. Content, order and loss are judged on the decoded pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "binding_documents.h"
#include "isolated_network.h"
#include "media_feeds.h"
#include "media_session.h"
#include "played_tone.h"
#include "orv/internet/canonical.h"
#include "session_events.h"
#include "orv_webrtc.h"

namespace orv::test {
namespace {

class MediaCodecs : public testing::TestWithParam<Codec> {};

TEST_P(MediaCodecs, DecodedPicturesArriveInOrder) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  {
    MediaSession session(GetParam());
    ASSERT_TRUE(session.start());
    for (auto* side : {&session.host, &session.player}) {
      const auto ready = side->wait_for_event("media_ready");
      EXPECT_EQ((*ready)["media_epoch"], 1);
      EXPECT_EQ((*ready)["transport_epoch"], 7);
    }
    // A media epoch starts with the first video key frame and the first audio
    // frame: a host sends both (sound, or silence) from the start.
    ToneFeed tone(session.host, 1000, 500);
    PictureFeed feed(session.host, session.ledger, 320, 180, 30);
    ASSERT_TRUE(eventually([&] { return session.shown_numbers().size() >= 45; }, 30s))
        << "shown " << session.shown_numbers().size() << " of " << feed.submitted() << " submitted; "
        << session.describe_codecs();
    feed.stop();
    const auto numbers = session.shown_numbers();
    EXPECT_TRUE(strictly_increasing(numbers));
    EXPECT_EQ(session.unreadable.load(), 0);
    // The first access unit the Player's decoder saw was a key frame.
    EXPECT_EQ(session.probe.first_keyframe.load(), 1);
    EXPECT_FALSE(has_event(session.host, "closed"));
    EXPECT_FALSE(has_event(session.player, "closed"));
  }
}

INSTANTIATE_TEST_SUITE_P(, MediaCodecs, testing::Values(h264, hevc, av1),
                         [](const testing::TestParamInfo<Codec>& info) { return std::string(info.param.codec); });

TEST(Media, SessionOutlivesItsAttemptDeadlineAndReleasesEveryPicture) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const auto ledger_counts = [](MediaSession& s) { return s.ledger.counts(); };
  PictureLedger::Counts counts;
  {
    MediaSession session(h264, 6000);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(session.start());
    ASSERT_LT(std::chrono::steady_clock::now() - started, 5s) << "too slow to test the deadline";
    ToneFeed tone(session.host, 1000, 500);
    PictureFeed feed(session.host, session.ledger, 320, 180, 30);
    std::this_thread::sleep_until(started + 8s);  // two seconds past the attempt deadline
    const auto before = session.shown_numbers().size();
    ASSERT_TRUE(eventually([&] { return session.shown_numbers().size() >= before + 15; }, 10s));
    EXPECT_FALSE(has_event(session.host, "closed"));
    EXPECT_FALSE(has_event(session.player, "closed"));
    feed.stop();
    session.player.destroy();
    session.host.destroy();
    counts = ledger_counts(session);
  }
  EXPECT_GT(counts.wrapped, 100u);
  EXPECT_EQ(counts.outstanding, 0u);
  EXPECT_EQ(counts.released, counts.wrapped);
  EXPECT_EQ(counts.anomalies, 0u);
}

TEST(Media, StereoToneArrivesAtItsFrequencies) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  MediaSession session(h264);
  ASSERT_TRUE(session.start());
  // Blocks of any other size are refused.
  std::vector<std::int16_t> pcm(481 * 2);
  EXPECT_EQ(orv_webrtc_audio(session.host.handle(), pcm.data(), 479, orv_webrtc_now_us()), 0);
  EXPECT_EQ(orv_webrtc_audio(session.host.handle(), pcm.data(), 481, orv_webrtc_now_us()), 0);
  {
    ToneFeed tone(session.host, 1000, 500);
    PictureFeed feed(session.host, session.ledger, 320, 180, 30);
    // Let the jitter buffer settle, then keep two seconds of what is played.
    std::this_thread::sleep_for(1s);
    {
      std::lock_guard lock(session.mutex);
      session.audio.clear();
    }
    ASSERT_TRUE(eventually(
        [&] {
          std::lock_guard lock(session.mutex);
          return session.audio.size() >= 2 * 48000 * 2;
        },
        10s));
    EXPECT_GT(tone.accepted(), 250u);
  }
  std::vector<std::int16_t> played;
  {
    std::lock_guard lock(session.mutex);
    played = session.audio;
  }
  played.resize(2 * 48000 * 2);  // the two seconds waited for
  // Every 100 ms of the two seconds is each channel's own tone, heard: 1 kHz
  // on the left, 500 Hz on the right.
  for (const auto& [channel, hz] : {std::pair{0, 1000.0}, std::pair{1, 500.0}}) {
    const auto judged = tone_windows(played, channel, hz);
    EXPECT_EQ(judged.windows, 20u);
    EXPECT_TRUE(judged.all_hold()) << describe(judged, channel, hz);
  }
}

// The Player's application destroys its peer from inside a media callback (on
// the rendering or the playout thread): the call returns, and no callback
// follows.
TEST(Media, DestroyFromInsideAMediaCallbackReturns) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  for (const bool from_video : {true, false}) {
    MediaSession session(h264);
    std::atomic<int> destroyed{0};
    std::atomic<int> calls_after{0};
    const auto destroy_once = [&] {
      if (destroyed.load() != 0) {
        ++calls_after;
        return;
      }
      session.player.destroy();
      destroyed = 1;
    };
    auto video = session.player.on_video_frame;
    session.player.on_video_frame = [&, video](const orv_webrtc_frame& frame) {
      if (from_video) destroy_once();
      else video(frame);
    };
    session.player.on_audio = [&](const std::int16_t*, unsigned, std::int64_t) {
      if (!from_video) destroy_once();
    };
    // The callbacks are given to the peer when it is created: create it again.
    session.player.destroy();
    ASSERT_NE(session.player.create(config_of("player", h264, 60000)), nullptr);
    ASSERT_TRUE(session.start()) << from_video;
    ToneFeed tone(session.host, 1000, 500);
    PictureFeed feed(session.host, session.ledger, 320, 180, 30);
    EXPECT_TRUE(eventually([&] { return destroyed.load() == 1; }, 20s)) << from_video;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls_after.load(), 0) << from_video;
  }
}

// A decoded picture reaches on_video_frame within the call that delivered it
// to the engine (orv_webrtc_decoded_frame on the decoder's own thread): no
// queue of the library's holds it in between.
thread_local bool delivering_here = false;  // inside a decoded delivery on this thread

TEST(Media, DecodedPictureIsShownWithinItsDelivery) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  std::atomic<int> shown_inside{0}, shown_outside{0};
  const auto engine = engine_decoded_delivery();
  SessionHooks hooks;
  hooks.decoded = [&](void* peer, const orv_webrtc_frame& frame) {
    delivering_here = true;
    const int result = engine(peer, frame);
    delivering_here = false;
    return result;
  };
  hooks.before_create = [&](MediaSession& session) {
    auto video = session.player.on_video_frame;
    session.player.on_video_frame = [&, video](const orv_webrtc_frame& frame) {
      (delivering_here ? shown_inside : shown_outside)++;
      video(frame);
    };
  };
  MediaSession session(h264, 60000, nullptr, json::object(), hooks);
  ASSERT_TRUE(session.start());
  ToneFeed tone(session.host, 1000, 500);
  PictureFeed feed(session.host, session.ledger, 320, 180, 30);
  ASSERT_TRUE(eventually([&] { return session.shown_numbers().size() >= 30; }, 20s))
      << "shown " << session.shown_numbers().size() << "; " << session.describe_codecs();
  feed.stop();
  EXPECT_GE(shown_inside.load(), 30);
  EXPECT_EQ(shown_outside.load(), 0);
}

// Media operations on the bootstrap stream that the Host must not accept from
// its Player, each sent once media flows: the session ends.
TEST(Media, ForgedBoundaryOperationsEndTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  // An acknowledgement; each case changes one thing. The session's binding
  // digest is added where the case sets none.
  const auto ack = [](std::uint32_t epoch, std::uint32_t video_payload) {
    return json{{"op", "media_boundary_ack"}, {"media_epoch", epoch},    {"video_payload", video_payload},
                {"video_timestamp", 1},        {"audio_payload", 111},   {"audio_timestamp", 1}};
  };
  const auto with = [](json message, const char* key, json value) {
    message[key] = std::move(value);
    return message;
  };
  const struct Case {
    const char* name;
    json message;
  } cases[] = {
      {"a boundary announced by the Player", with(ack(1, 96), "op", "media_boundary")},
      {"an acknowledgement of another boundary", ack(1, 96)},
      {"an acknowledgement for a later epoch", ack(2, 96)},
      {"another binding's digest", with(ack(1, 96), "binding_digest", std::string(64, 'e'))},
      {"a payload type out of range", ack(1, 128)},
      {"an extra member", with(ack(1, 96), "note", 1)},
      {"an oversized operation", with(ack(1, 96), "op", std::string(512, 'x'))},
      {"readiness for a later epoch", {{"op", "recovery_ready"}, {"media_epoch", 2}}},
      {"a pause with a boundary's members", with(ack(2, 96), "op", "pause_media")},
  };
  for (const auto& c : cases) {
    PictureLedger::Counts counts;
    {
      MediaSession session(h264);
      ASSERT_TRUE(session.start()) << c.name;
      ToneFeed tone(session.host, 1000, 500);
      PictureFeed feed(session.host, session.ledger, 320, 180, 30);
      ASSERT_TRUE(eventually([&] { return session.shown_numbers().size() >= 5; }, 20s))
          << c.name << ": " << session.describe_codecs();
      auto message = c.message;
      if (!message.contains("binding_digest")) message["binding_digest"] = session.digest;
      const auto text = message.dump();
      ASSERT_EQ(orv_webrtc_write(session.player.handle(), internet_attempt_id, text.data(),
                                 static_cast<unsigned>(text.size())),
                1)
          << c.name;
      EXPECT_EQ(closed_reason(session.host, 10s), "RTC_OPERATION_FAILED") << c.name;
      feed.stop();
      session.player.destroy();
      session.host.destroy();
      counts = session.ledger.counts();
    }
    EXPECT_EQ(counts.outstanding, 0u) << c.name;
    EXPECT_EQ(counts.anomalies, 0u) << c.name;
  }
}

// A stream object names its codec and has at least the members in `required`.
// Which members are copied and within which bounds is the statistics report's
// own unit test; here the live objects must only be there and move.
void expect_stream(const json& stream, const char* codec, std::initializer_list<const char*> required,
                   const std::string& what) {
  ASSERT_TRUE(stream.is_object()) << what;
  EXPECT_EQ(stream.value("codec", ""), codec) << what;
  for (const char* name : required) {
    EXPECT_TRUE(stream.contains(name) && stream[name].is_number()) << what << " lacks " << name << ": " << stream;
  }
}

// The members every "stats" event has, and the side's own object.
void expect_stats_event(const json& event, bool host, std::uint32_t epoch) {
  const std::string side = host ? "host" : "player";
  std::set<std::string> allowed = {"event", "route", "rtt_ms", "bytes_sent", "bytes_received"};
  allowed.insert(host ? "sender" : "receiver");
  allowed.insert(host ? "input_frame" : "video_sink");
  for (const auto& [name, value] : event.items()) EXPECT_TRUE(allowed.count(name)) << side << " " << name;
  EXPECT_EQ(event["route"], "direct");
  EXPECT_TRUE(event["rtt_ms"].is_number() && event["rtt_ms"].get<double>() >= 0) << event["rtt_ms"];
  EXPECT_TRUE(event["bytes_sent"].is_number_unsigned()) << event["bytes_sent"];
  EXPECT_TRUE(event["bytes_received"].is_number_unsigned()) << event["bytes_received"];
  EXPECT_GT(event["bytes_sent"].get<std::uint64_t>(), 0u);
  EXPECT_GT(event["bytes_received"].get<std::uint64_t>(), 0u);
  const auto& own = event[host ? "sender" : "receiver"];
  EXPECT_EQ(own["epoch"], epoch) << side;
  EXPECT_GT(own["sampled_us"].get<std::int64_t>(), 0) << side;
  if (host) {
    EXPECT_FALSE(event.contains("receiver"));
    expect_stream(own["video"], "H264",
                  {"ssrc", "framesEncoded", "framesSent", "bytesSent", "packetsSent", "orvFramesInput",
                   "orvFramesDroppedByCapturer", "orvFramesDroppedByBadTimestamp", "orvFramesDroppedByEncoderQueue",
                   "orvFramesDroppedByRateLimiter", "orvFramesDroppedByCongestionWindow", "orvFramesDroppedByEncoder"},
                  "sender video");
    EXPECT_EQ(own.size(), 3u) << own.dump();
  } else {
    EXPECT_FALSE(event.contains("sender"));
    expect_stream(own["video"], "H264", {"ssrc", "bytesReceived", "packetsReceived", "framesDecoded"},
                  "receiver video");
    expect_stream(own["audio"], "opus", {"ssrc", "bytesReceived", "packetsReceived"}, "receiver audio");
  }
}

// While media flows, each side's "stats" event describes its own streams: the
// Host's sender with the encoder's frame counters, the Player's receiver with
// the decoded video and the audio, the input event the Host's picture
// reflects and the Player's last shown picture.
TEST(Media, StatsEventsDescribeTheFlowingStreams) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  MediaSession session(h264);
  ASSERT_TRUE(session.start());
  ToneFeed tone(session.host, 1000, 500);
  PictureFeed feed(session.host, session.ledger, 320, 180, 30);
  ASSERT_TRUE(eventually([&] { return session.shown_numbers().size() >= 30; }, 20s)) << session.describe_codecs();
  const auto note_started = orv_webrtc_now_us();
  ASSERT_EQ(orv_webrtc_note_input(session.host.handle(), 42, 1), 1);
  const auto note_returned = orv_webrtc_now_us();

  const auto sent_video = [](const json& e) {
    return named(e, "stats") && e.contains("sender") && e["sender"].contains("video");
  };
  const auto received_video = [](const json& e) {
    return named(e, "stats") && e.contains("receiver") && e["receiver"].contains("video") &&
           e["receiver"].contains("audio") && e.contains("video_sink");
  };
  const auto host_first = session.host.wait_for(
      [&](const json& e) { return sent_video(e) && e.contains("input_frame"); }, 10s);
  const auto player_first = session.player.wait_for(received_video, 10s);
  ASSERT_TRUE(host_first && player_first);
  const auto later = [](const json& first, const char* own, auto&& matches) {
    const auto sampled = first[own]["sampled_us"].get<std::int64_t>();
    return [sampled, own, matches](const json& e) { return matches(e) && e[own]["sampled_us"] > sampled; };
  };
  const auto host_next = session.host.wait_for(later(*host_first, "sender", sent_video), 10s);
  const auto player_next = session.player.wait_for(later(*player_first, "receiver", received_video), 10s);
  ASSERT_TRUE(host_next && player_next);
  const auto shown_at = orv_webrtc_now_us();

  for (const auto* event : {&*host_first, &*host_next}) expect_stats_event(*event, true, 1);
  for (const auto* event : {&*player_first, &*player_next}) expect_stats_event(*event, false, 1);
  const auto& input = (*host_first)["input_frame"];
  EXPECT_EQ(input["sequence"], 42);
  EXPECT_EQ(input["epoch"], 1);
  EXPECT_GE(input["observed_us"].get<std::int64_t>(), note_started);
  EXPECT_LE(input["observed_us"].get<std::int64_t>(), note_returned);
  EXPECT_GE(input["capture_us"].get<std::int64_t>(), input["observed_us"].get<std::int64_t>());
  EXPECT_TRUE(input["rtp_timestamp"].is_number_unsigned());
  const auto& sink = (*player_first)["video_sink"];
  EXPECT_EQ(sink["epoch"], 1);
  EXPECT_TRUE(sink["rtp_timestamp"].is_number_unsigned());
  EXPECT_GT(sink["submitted_us"].get<std::int64_t>(), 0);
  EXPECT_LE(sink["submitted_us"].get<std::int64_t>(), shown_at);

  // Both sides describe the same video stream, at the submitted size, in
  // every sample.
  const auto& sent_first = (*host_first)["sender"]["video"];
  const auto& sent_next = (*host_next)["sender"]["video"];
  const auto& received_first = (*player_first)["receiver"]["video"];
  const auto& received_next = (*player_next)["receiver"]["video"];
  const auto& heard_first = (*player_first)["receiver"]["audio"];
  const auto& heard_next = (*player_next)["receiver"]["audio"];
  EXPECT_EQ(sent_first["ssrc"], received_first["ssrc"]);
  EXPECT_EQ(sent_next["ssrc"], sent_first["ssrc"]);
  EXPECT_EQ(received_next["ssrc"], received_first["ssrc"]);
  EXPECT_EQ(heard_next["ssrc"], heard_first["ssrc"]);
  EXPECT_NE(heard_first["ssrc"], received_first["ssrc"]);
  for (const auto* video : {&sent_first, &received_first}) {
    EXPECT_EQ((*video)["frameWidth"], 320) << video->dump();
    EXPECT_EQ((*video)["frameHeight"], 180) << video->dump();
  }
  // The counters grow while pictures and sound flow.
  const auto grew = [](const json& first, const json& next, const char* name) {
    return first.contains(name) && next.contains(name) && next[name].get<double>() > first[name].get<double>();
  };
  for (const char* name : {"framesEncoded", "orvFramesInput", "bytesSent", "packetsSent"}) {
    EXPECT_TRUE(grew(sent_first, sent_next, name)) << name << ": " << sent_first << " then " << sent_next;
  }
  for (const char* name : {"framesDecoded", "bytesReceived", "packetsReceived"}) {
    EXPECT_TRUE(grew(received_first, received_next, name))
        << name << ": " << received_first << " then " << received_next;
  }
  for (const char* name : {"bytesReceived", "packetsReceived"}) {
    EXPECT_TRUE(grew(heard_first, heard_next, name)) << name << ": " << heard_first << " then " << heard_next;
  }

  // No side ever reports the other side's object.
  for (const auto& event : session.host.events()) {
    if (named(event, "stats")) EXPECT_FALSE(event.contains("receiver")) << event.dump();
  }
  for (const auto& event : session.player.events()) {
    if (named(event, "stats")) EXPECT_FALSE(event.contains("sender")) << event.dump();
  }
}

}  // namespace
}  // namespace orv::test
