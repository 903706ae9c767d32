// Destroying a peer from inside each kind of host callback, on the thread the
// engine or the WebRTC library calls it on, while video and audio flow: the
// destroy call returns without waiting for the callback it is made from, the
// peer calls its host no more (only the codec's `stop` and the pictures'
// `release` balance what was started and retained), and the peer's threads end.
//
// An overlapping row holds a callback of the destroyed side open on another
// engine thread (the playout thread's `on_audio`) while the destroy is made:
// that destroy returns only after the callback has, so a host never finds one
// of the peer's calls still running once destroy came back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isolated_network.h"
#include "media_feeds.h"
#include "media_session.h"
#include "orv_webrtc.h"

namespace orv::test {
namespace {

enum class Trigger {
  encode,
  rates,
  encoder_start,
  encoder_stop,
  permitted_in_encoded_delivery,
  decode,
  decoder_reset,
  decoder_start,
  decoder_stop,
  permitted_in_decoded_delivery,
  retain_in_decoded_delivery,
  release_of_a_decoded_picture,
  permitted_on_render_thread,
  on_video_frame,
  permitted_on_playout_thread,
  on_audio,
  playout_delay_ms,
};

enum class Arm {
  at_start,      // from the creation of the peers (calls made only while media starts)
  while_flowing, // once pictures are shown and sound is played
  and_cancel,    // while flowing, then the destroyed side is cancelled (its codec stops)
};

struct Row {
  const char* name;
  Trigger trigger;
  bool host;  // the side destroyed: the Host, else the Player
  Arm arm;
  bool overlap = false;  // the Player's `on_audio` is running when the destroy is made
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    n += text == name;
  }
  return n;
}

thread_local bool in_encoded_delivery = false;
thread_local bool in_decoded_delivery = false;

class Inside {
 public:
  explicit Inside(bool& flag) : flag_(flag) { flag_ = true; }
  ~Inside() { flag_ = false; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  bool& flag_;
};

// Destroys the chosen side once from inside the chosen callback and watches
// every callback of that side that follows.
struct DestroyProbe {
  Row row;
  HostSide* target = nullptr;
  std::atomic<bool> armed{false};
  std::atomic<bool> fired{false};
  std::atomic<bool> returned{false};  // orv_webrtc_destroy came back
  std::atomic<int> late{0};           // the target's callbacks after that (stop and release apart)
  std::mutex mutex;
  std::vector<std::string> late_names;  // guarded by mutex
  std::atomic<int> codec_started{0};    // the target's codec: successful starts
  std::atomic<int> codec_stopped{0};
  std::atomic<std::thread::id> render_thread{};
  std::atomic<std::thread::id> playout_thread{};
  orv_webrtc_video_backend encoder{};  // wrapped, the Host's
  orv_webrtc_decoder_backend decoder{};  // wrapped, the Player's
  // The one decoded picture whose retain and release go through the probe.
  std::atomic<bool> wrapping{false};
  orv_webrtc_frame wrapped{};
  // Overlapping rows: an `on_audio` call is held open across the destroy.
  std::atomic<bool> audio_held{false};
  std::atomic<bool> audio_outlived_destroy{false};

  void fire(Trigger here) {
    if (here != row.trigger || !armed.exchange(false)) return;
    fired = true;
    if (row.overlap) eventually([this] { return audio_held.load(); }, 5s);
    // A host that takes its time before it destroys: the engine's work piles
    // up behind this call meanwhile, and none of it may reach the host later.
    std::this_thread::sleep_for(100ms);
    target->destroy();
    returned = true;
  }

  // Overlapping rows, on the playout thread: the first `on_audio` once armed
  // stays inside until well after the destroy was made.
  void hold_audio() {
    if (!row.overlap || (!armed.load() && !fired.load()) || audio_held.exchange(true)) return;
    eventually([this] { return fired.load(); }, 5s);
    std::this_thread::sleep_for(300ms);  // the destroy is made 100 ms after firing
    audio_outlived_destroy = returned.load();
  }

  // Every callback of side `host` passes here first.
  void note(bool host, const char* name) {
    if (host != row.host || !returned.load()) return;
    ++late;
    std::lock_guard lock(mutex);
    late_names.emplace_back(name);
  }

  static DestroyProbe& of(void* user) { return *static_cast<DestroyProbe*>(user); }

  orv_webrtc_video_backend encoder_backend() {
    orv_webrtc_video_backend wrapper{};
    wrapper.user = this;
    wrapper.start = [](void* user, const char* json, unsigned len) {
      auto& self = of(user);
      self.note(true, "encoder start");
      self.fire(Trigger::encoder_start);
      const int result = self.encoder.start(self.encoder.user, json, len);
      if (result == 1 && self.row.host) ++self.codec_started;
      return result;
    };
    wrapper.encode = [](void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) {
      auto& self = of(user);
      self.note(true, "encode");
      self.fire(Trigger::encode);
      return self.encoder.encode(self.encoder.user, peer, frame, keyframe);
    };
    wrapper.rates = [](void* user, unsigned bitrate, double fps) {
      auto& self = of(user);
      self.note(true, "rates");
      self.fire(Trigger::rates);
      return self.encoder.rates(self.encoder.user, bitrate, fps);
    };
    wrapper.stop = [](void* user) {
      auto& self = of(user);
      if (self.row.host) ++self.codec_stopped;
      self.fire(Trigger::encoder_stop);
      self.encoder.stop(self.encoder.user);
    };
    return wrapper;
  }

  orv_webrtc_decoder_backend decoder_backend() {
    orv_webrtc_decoder_backend wrapper{};
    wrapper.user = this;
    wrapper.start = [](void* user, const char* json, unsigned len) {
      auto& self = of(user);
      self.note(false, "decoder start");
      self.fire(Trigger::decoder_start);
      const int result = self.decoder.start(self.decoder.user, json, len);
      if (result == 1 && !self.row.host) ++self.codec_started;
      return result;
    };
    wrapper.decode = [](void* user, void* peer, const orv_webrtc_encoded* unit) {
      auto& self = of(user);
      self.note(false, "decode");
      self.fire(Trigger::decode);
      return self.decoder.decode(self.decoder.user, peer, unit);
    };
    wrapper.stop = [](void* user) {
      auto& self = of(user);
      if (!self.row.host) ++self.codec_stopped;
      self.fire(Trigger::decoder_stop);
      self.decoder.stop(self.decoder.user);
    };
    wrapper.reset = [](void* user) {
      auto& self = of(user);
      self.note(false, "reset");
      self.fire(Trigger::decoder_reset);
      return self.decoder.reset(self.decoder.user);
    };
    return wrapper;
  }

  int deliver_decoded(void* peer, const orv_webrtc_frame& frame) {
    const Inside inside(in_decoded_delivery);
    const bool wraps = (row.trigger == Trigger::retain_in_decoded_delivery ||
                        row.trigger == Trigger::release_of_a_decoded_picture) &&
                       armed.load() && !wrapping.exchange(true);
    if (!wraps) return orv_webrtc_decoded_frame(peer, &frame);
    wrapped = frame;
    auto copy = frame;
    copy.user = this;
    copy.retain = [](void* user) {
      auto& self = of(user);
      self.note(false, "retain");
      self.fire(Trigger::retain_in_decoded_delivery);
      self.wrapped.retain(self.wrapped.user);
    };
    copy.release = [](void* user) {
      auto& self = of(user);
      self.fire(Trigger::release_of_a_decoded_picture);
      self.wrapped.release(self.wrapped.user);
    };
    const int result = orv_webrtc_decoded_frame(peer, &copy);
    if (result != 1 && !fired.load()) wrapping = false;  // never wrapped: the next picture is
    return result;
  }
};

class DestroyInCallback : public testing::TestWithParam<Row> {};

TEST_P(DestroyInCallback, ReturnsAndNoCallbackFollows) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  DestroyProbe probe;
  probe.row = GetParam();
  SessionHooks hooks;
  hooks.encoded = [](void* peer, const orv_webrtc_encoded& unit) {
    const Inside inside(in_encoded_delivery);
    return orv_webrtc_encoded_frame(peer, &unit);
  };
  hooks.decoded = [&probe](void* peer, const orv_webrtc_frame& frame) { return probe.deliver_decoded(peer, frame); };
  hooks.before_create = [&probe](MediaSession& session) {
    probe.target = probe.row.host ? &session.host : &session.player;
    probe.encoder = session.host.encoder_backend;
    session.host.encoder_backend = probe.encoder_backend();
    probe.decoder = session.player.decoder_backend;
    session.player.decoder_backend = probe.decoder_backend();
    for (HostSide* side : {&session.host, &session.player}) {
      const bool host = side == &session.host;
      side->on_event = [&probe, host, relayed = side->on_event](HostSide& self, const json& event) {
        probe.note(host, "on_event");
        relayed(self, event);
      };
      side->on_permitted = [&probe, host] {
        probe.note(host, "permitted");
        if (host) {
          if (in_encoded_delivery) probe.fire(Trigger::permitted_in_encoded_delivery);
          return;
        }
        if (in_decoded_delivery) probe.fire(Trigger::permitted_in_decoded_delivery);
        if (std::this_thread::get_id() == probe.render_thread.load()) probe.fire(Trigger::permitted_on_render_thread);
        if (std::this_thread::get_id() == probe.playout_thread.load()) {
          probe.fire(Trigger::permitted_on_playout_thread);
        }
      };
      side->on_stream_message = [&probe, host](const HostSide::StreamMessage&) { probe.note(host, "on_stream_data"); };
      side->on_input_packet = [&probe, host](const void*, unsigned) { probe.note(host, "on_input"); };
    }
    session.player.on_video_frame = [&probe, shown = session.player.on_video_frame](const orv_webrtc_frame& frame) {
      probe.note(false, "on_video_frame");
      probe.render_thread = std::this_thread::get_id();
      probe.fire(Trigger::on_video_frame);
      shown(frame);
    };
    session.player.on_audio = [&probe, played = session.player.on_audio](const std::int16_t* pcm, unsigned frames,
                                                                        std::int64_t elapsed) {
      probe.note(false, "on_audio");
      probe.playout_thread = std::this_thread::get_id();
      probe.fire(Trigger::on_audio);
      probe.hold_audio();
      played(pcm, frames, elapsed);
    };
    session.player.playout_delay_ms = [&probe]() -> unsigned {
      probe.note(false, "playout_delay_ms");
      probe.fire(Trigger::playout_delay_ms);
      return 20;
    };
    if (probe.row.arm == Arm::at_start) probe.armed = true;
  };
  MediaSession session(h264, 60000, nullptr, json::object(), hooks);
  const bool started = session.start();
  ToneFeed tone(session.host, 1000, 500);
  PictureFeed feed(session.host, session.ledger, 320, 180, 30);
  if (probe.row.arm != Arm::at_start) {
    ASSERT_TRUE(started);
    ASSERT_TRUE(eventually(
        [&] {
          return session.shown_numbers().size() >= 5 && session.audio_frames.load() > 0 &&
                 probe.playout_thread.load() != std::thread::id();
        },
        30s))
        << "shown " << session.shown_numbers().size() << ", audio frames " << session.audio_frames.load() << "; "
        << session.describe_codecs();
    ASSERT_EQ(threads_named("orv-peer"), 2);
    probe.armed = true;
    if (probe.row.arm == Arm::and_cancel) orv_webrtc_cancel(probe.target->handle());
  }
  ASSERT_TRUE(eventually([&] { return probe.fired.load(); }, 30s)) << "the callback was not reached";
  if (!eventually([&] { return probe.returned.load(); }, 10s)) {
    // The engine is stuck on one of its threads: nothing can be torn down.
    std::fprintf(stderr, "orv_webrtc_destroy from inside %s did not return within 10 s (deadlock)\n",
                 probe.row.name);
    std::_Exit(1);
  }
  // The peer's threads end, and what its codec started is stopped.
  EXPECT_TRUE(eventually([] { return threads_named("orv-peer") == 1 && threads_named("orv-network") == 1; }, 10s))
      << "peer threads " << threads_named("orv-peer");
  EXPECT_TRUE(eventually([&] { return probe.codec_stopped.load() >= probe.codec_started.load(); }, 10s))
      << "started " << probe.codec_started.load() << ", stopped " << probe.codec_stopped.load();
  {
    std::lock_guard lock(probe.mutex);
    std::string names;
    for (const auto& name : probe.late_names) names += name + " ";
    EXPECT_EQ(probe.late.load(), 0) << "callbacks after destroy returned: " << names;
  }
  if (probe.row.overlap) {
    EXPECT_TRUE(probe.audio_held.load()) << "no on_audio was held across the destroy";
    EXPECT_FALSE(probe.audio_outlived_destroy.load()) << "destroy returned while on_audio was still running";
  }
  feed.stop();
  tone.stop();
  session.host.destroy();
  session.player.destroy();
  const auto counts = session.ledger.counts();
  EXPECT_EQ(counts.outstanding, 0u) << "pictures still retained";
  EXPECT_EQ(counts.anomalies, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryCallback, DestroyInCallback,
    testing::Values(Row{"encode", Trigger::encode, true, Arm::while_flowing},
                    Row{"rates", Trigger::rates, true, Arm::at_start},
                    Row{"encoder_start", Trigger::encoder_start, true, Arm::at_start},
                    Row{"encoder_stop", Trigger::encoder_stop, true, Arm::and_cancel},
                    Row{"permitted_in_encoded_delivery", Trigger::permitted_in_encoded_delivery, true,
                        Arm::while_flowing},
                    Row{"decode", Trigger::decode, false, Arm::while_flowing},
                    Row{"decoder_reset", Trigger::decoder_reset, false, Arm::at_start},
                    Row{"decoder_start", Trigger::decoder_start, false, Arm::at_start},
                    Row{"decoder_stop", Trigger::decoder_stop, false, Arm::and_cancel},
                    Row{"permitted_in_decoded_delivery", Trigger::permitted_in_decoded_delivery, false,
                        Arm::while_flowing},
                    Row{"retain_in_decoded_delivery", Trigger::retain_in_decoded_delivery, false,
                        Arm::while_flowing},
                    Row{"release_of_a_decoded_picture", Trigger::release_of_a_decoded_picture, false,
                        Arm::while_flowing},
                    Row{"permitted_on_render_thread", Trigger::permitted_on_render_thread, false,
                        Arm::while_flowing},
                    Row{"on_video_frame", Trigger::on_video_frame, false, Arm::while_flowing},
                    Row{"permitted_on_playout_thread", Trigger::permitted_on_playout_thread, false,
                        Arm::while_flowing},
                    Row{"on_audio", Trigger::on_audio, false, Arm::while_flowing},
                    Row{"playout_delay_ms", Trigger::playout_delay_ms, false, Arm::while_flowing},
                    Row{"on_video_frame_while_on_audio_runs", Trigger::on_video_frame, false, Arm::while_flowing,
                        /*overlap=*/true},
                    Row{"decoder_reset_while_on_audio_runs", Trigger::decoder_reset, false, Arm::at_start,
                        /*overlap=*/true}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::test
