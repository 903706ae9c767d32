// Video and audio between two real peers through the C interface, with the
// host application's own codecs on GStreamer: the Host submits numbered
// pictures and a stereo tone, the Player shows decoded pictures and plays the
// sound. Content, order and loss are judged on the decoded pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "binding_documents.h"
#include "gst_codecs.h"
#include "host_application.h"
#include "isolated_network.h"
#include "media_feeds.h"
#include "orv/internet/canonical.h"
#include "session_events.h"
#include "test_pictures.h"
#include "orv_webrtc.h"

namespace orv::test {
namespace {

constexpr const char* control_id = "c0000000000000000000000000000001";

struct Codec {
  const char* codec;
  const char* profile;
  json format;
};

const Codec h264{"h264", "constrained-baseline",
                 {{"name", "H264"},
                  {"parameters",
                   {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}}};
const Codec hevc{"hevc", "main", {{"name", "H265"}, {"parameters", json::object()}}};
const Codec av1{"av1", "main", {{"name", "AV1"}, {"parameters", json::object()}}};

void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.codec; }

json media_of(const Codec& codec) {
  auto media = media_profile();
  media["width"] = 320;
  media["height"] = 180;
  media["fps"] = 30;
  media["bitrate_mbps"] = 3;
  media["codec"] = codec.codec;
  media["codec_profile"] = codec.profile;
  return media;
}

json config_of(const std::string& role, const Codec& codec, int remaining_ms) {
  auto config = bindable_config(role);
  config["media"] = media_of(codec);
  config["video_formats"] = json::array({codec.format});
  config["remaining_ms"] = remaining_ms;
  return config;
}

// Wraps a decoder backend and remembers whether the first access unit it was
// given was a key frame.
struct FirstUnitProbe {
  orv_webrtc_decoder_backend inner{};
  std::atomic<int> first_keyframe{-1};  // -1 until the first unit

  orv_webrtc_decoder_backend backend() {
    orv_webrtc_decoder_backend wrapped = inner;
    wrapped.user = this;
    wrapped.start = [](void* user, const char* json, unsigned len) {
      auto& self = *static_cast<FirstUnitProbe*>(user);
      return self.inner.start(self.inner.user, json, len);
    };
    wrapped.decode = [](void* user, void* peer, const orv_webrtc_encoded* unit) {
      auto& self = *static_cast<FirstUnitProbe*>(user);
      int unset = -1;
      self.first_keyframe.compare_exchange_strong(unset, unit->keyframe != 0 ? 1 : 0);
      return self.inner.decode(self.inner.user, peer, unit);
    };
    wrapped.stop = [](void* user) {
      auto& self = *static_cast<FirstUnitProbe*>(user);
      self.inner.stop(self.inner.user);
    };
    wrapped.reset = [](void* user) {
      auto& self = *static_cast<FirstUnitProbe*>(user);
      return self.inner.reset(self.inner.user);
    };
    return wrapped;
  }
};

// A Host and a Player with the host application's codecs, bound and
// media-ready. The Player records the numbers read from every shown picture.
struct MediaSession {
  Codec codec;
  HostSide host, player;
  PictureLedger ledger;  // outlives the peers (declared before them is not enough: destroyed last)
  GstEncoder encoder;
  GstDecoder decoder{ledger};
  FirstUnitProbe probe;
  std::mutex mutex;
  std::vector<std::uint32_t> shown;       // guarded by mutex
  std::vector<std::uint32_t> shown_epochs;  // guarded by mutex
  std::atomic<int> unreadable{0};
  std::atomic<std::uint64_t> audio_frames{0};
  std::vector<std::int16_t> audio;  // guarded by mutex
  std::string digest;               // of the binding, once started

  explicit MediaSession(const Codec& chosen, int remaining_ms = 60000) : codec(chosen) {
    relay(host, player);
    relay(player, host);
    host.encoder_backend = encoder.backend();
    probe.inner = decoder.backend();
    player.decoder_backend = probe.backend();
    player.on_video_frame = [this](const orv_webrtc_frame& frame) {
      const auto number = read_number(picture_of(frame));
      if (!number) {
        ++unreadable;
        return;
      }
      std::lock_guard lock(mutex);
      shown.push_back(*number);
      shown_epochs.push_back(frame.epoch);
    };
    player.on_audio = [this](const std::int16_t* pcm, unsigned frames, std::int64_t) {
      audio_frames += frames;
      std::lock_guard lock(mutex);
      if (audio.size() < 48000 * 2 * 4) audio.insert(audio.end(), pcm, pcm + frames * 2);
    };
    EXPECT_NE(host.create(config_of("host", codec, remaining_ms)), nullptr);
    EXPECT_NE(player.create(config_of("player", codec, remaining_ms)), nullptr);
  }

  ~MediaSession() {
    player.destroy();
    host.destroy();
  }

  // Negotiates, binds both sides and waits for "media_ready" on both.
  bool start() {
    if (orv_webrtc_offer(player.handle(), 0) != 1 || orv_webrtc_open(player.handle(), "control", control_id) != 1) {
      return false;
    }
    if (!stream_event(host, "stream_open", control_id) || !stream_event(player, "stream_open", control_id)) {
      return false;
    }
    const auto offer = player.wait_for_event("description");
    const auto answer = host.wait_for_event("description");
    if (!offer || !answer) return false;
    auto binding = binding_for((*answer)["dtls_sha256"], (*offer)["dtls_sha256"], json{"screen", "audio"});
    binding["media"] = media_of(codec);
    digest = internet::canonical_digest(binding);
    const auto text = bind_text(binding);
    if (bind_peer(host, text) != 1 || bind_peer(player, text) != 1) return false;
    if (host.wait_for_event("media_ready") && player.wait_for_event("media_ready")) return true;
    for (auto* side : {&host, &player}) {
      for (const auto& event : side->events()) {
        if (!named(event, "description") && !named(event, "candidate")) ADD_FAILURE() << event.dump();
      }
    }
    return false;
  }

  // What the two codecs did, for failure messages.
  std::string describe_codecs() const {
    const auto e = encoder.counters();
    const auto d = decoder.counters();
    return "encoder: started " + std::to_string(e.started) + ", calls " + std::to_string(e.calls) + ", delivered " +
           std::to_string(e.delivered) + ", refused " + std::to_string(e.refused) + ", errors " +
           std::to_string(e.errors) + " " + encoder.last_error() + "; decoder: started " + std::to_string(d.started) +
           ", calls " + std::to_string(d.calls) + ", key units " + std::to_string(d.keyframes) + ", delivered " +
           std::to_string(d.delivered) + ", refused " + std::to_string(d.refused) + ", errors " +
           std::to_string(d.errors) + " " + decoder.last_error();
  }

  std::vector<std::uint32_t> shown_numbers() {
    std::lock_guard lock(mutex);
    return shown;
  }
};

bool strictly_increasing(const std::vector<std::uint32_t>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}

// The power of one frequency in one channel of interleaved stereo (Goertzel).
double tone_power(const std::vector<std::int16_t>& pcm, int channel, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
  double previous = 0, before = 0;
  for (std::size_t i = channel; i < pcm.size(); i += 2) {
    const double current = pcm[i] + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  return previous * previous + before * before - coefficient * previous * before;
}

int strongest_tone(const std::vector<std::int16_t>& pcm, int channel) {
  int strongest = 0;
  double best = -1;
  for (const int hz : {250, 500, 750, 1000, 1500, 2000}) {
    const double power = tone_power(pcm, channel, hz);
    if (power > best) {
      best = power;
      strongest = hz;
    }
  }
  return strongest;
}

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
  // Each channel's strongest tone among a few candidates is its own: 1 kHz on
  // the left, 500 Hz on the right (a gap concealed by the decoder under load
  // does not move it; zero crossings would).
  EXPECT_EQ(strongest_tone(played, 0), 1000) << crossings_per_second(played, 0) << " crossings/s";
  EXPECT_EQ(strongest_tone(played, 1), 500) << crossings_per_second(played, 1) << " crossings/s";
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

// Media operations on the bootstrap stream that the Host must not accept from
// its Player, each sent once media flows: the session ends.
TEST(Media, ForgedBoundaryOperationsEndTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const auto ack = [](std::uint32_t epoch, std::uint32_t video_payload) {
    return json{{"op", "media_boundary_ack"}, {"media_epoch", epoch},    {"video_payload", video_payload},
                {"video_timestamp", 1},        {"audio_payload", 111},   {"audio_timestamp", 1}};
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::string& digest)> message;
  } cases[] = {
      {"a boundary announced by the Player",
       [&](const std::string& d) {
         auto m = ack(1, 96);
         m["op"] = "media_boundary";
         m["binding_digest"] = d;
         return m.dump();
       }},
      {"an acknowledgement of another boundary",
       [&](const std::string& d) {
         auto m = ack(1, 96);
         m["binding_digest"] = d;
         return m.dump();
       }},
      {"an acknowledgement for a later epoch",
       [&](const std::string& d) {
         auto m = ack(2, 96);
         m["binding_digest"] = d;
         return m.dump();
       }},
      {"another binding's digest", [&](const std::string&) {
         auto m = ack(1, 96);
         m["binding_digest"] = std::string(64, 'e');
         return m.dump();
       }},
      {"a payload type out of range",
       [&](const std::string& d) {
         auto m = ack(1, 128);
         m["binding_digest"] = d;
         return m.dump();
       }},
      {"an extra member",
       [&](const std::string& d) {
         auto m = ack(1, 96);
         m["binding_digest"] = d;
         m["note"] = 1;
         return m.dump();
       }},
      {"an oversized operation", [&](const std::string& d) {
         auto m = ack(1, 96);
         m["binding_digest"] = d;
         m["op"] = std::string(512, 'x');
         return m.dump();
       }},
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
      const auto text = c.message(session.digest);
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

}  // namespace
}  // namespace orv::test
