// A host encoder that stalls for a moment must not make the engine hold on to
// every picture the host captured meanwhile: a picture that a newer one has
// replaced goes back to the host at once, not when the library's queue of
// waiting frames reaches it. The host's memory stays bounded however long the
// encoder is behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isolated_network.h"
#include "media_feeds.h"
#include "media_session.h"
#include "session_events.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// Counts the host pictures the engine holds (retained and not yet released),
// their peak, and every release beyond one per picture. Each record it wraps
// keeps going through the ledger's own retain and release.
class HeldPictures {
 public:
  orv_webrtc_frame wrap(const orv_webrtc_frame& inner) {
    Slot* slot;
    {
      std::lock_guard lock(mutex_);
      slot = &slots_.emplace_back();
    }
    slot->owner = this;
    slot->inner = inner;
    orv_webrtc_frame record = inner;
    record.user = slot;
    record.retain = &retain;
    record.release = &release;
    return record;
  }
  int peak() const { return peak_.load(); }
  int held() const { return held_.load(); }
  int retains() const { return retains_.load(); }
  int repeated() const { return repeated_.load(); }  // second retains or releases of one picture

 private:
  struct Slot {
    HeldPictures* owner = nullptr;
    orv_webrtc_frame inner{};
    std::atomic<int> retains{0}, releases{0};
  };
  static void retain(void* user) {
    auto& slot = *static_cast<Slot*>(user);
    auto& self = *slot.owner;
    if (slot.retains.fetch_add(1) != 0) ++self.repeated_;
    ++self.retains_;
    const int now = self.held_.fetch_add(1) + 1;
    for (int peak = self.peak_.load(); now > peak && !self.peak_.compare_exchange_weak(peak, now);) {
    }
    slot.inner.retain(slot.inner.user);
  }
  static void release(void* user) {
    auto& slot = *static_cast<Slot*>(user);
    if (slot.releases.fetch_add(1) != 0) ++slot.owner->repeated_;
    slot.owner->held_.fetch_sub(1);
    slot.inner.release(slot.inner.user);
  }

  std::mutex mutex_;
  std::deque<Slot> slots_;  // guarded by mutex_ (growth); a slot's members are set before its record is used
  std::atomic<int> held_{0}, peak_{0}, retains_{0}, repeated_{0};
};

// The host's encoder, with one call that keeps the encoder thread for
// `stall` before it goes on as usual.
struct StallingEncoder {
  orv_webrtc_video_backend inner{};
  std::chrono::milliseconds stall{0};
  std::atomic<bool> armed{false};
  std::atomic<bool> stalled{false};  // the stall is over

  orv_webrtc_video_backend backend() {
    orv_webrtc_video_backend wrapped = inner;
    wrapped.user = this;
    wrapped.start = [](void* user, const char* json, unsigned len) {
      auto& self = *static_cast<StallingEncoder*>(user);
      return self.inner.start(self.inner.user, json, len);
    };
    wrapped.encode = [](void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) {
      auto& self = *static_cast<StallingEncoder*>(user);
      if (self.armed.exchange(false)) {
        std::this_thread::sleep_for(self.stall);
        self.stalled = true;
      }
      return self.inner.encode(self.inner.user, peer, frame, keyframe);
    };
    wrapped.rates = [](void* user, unsigned bitrate, double fps) {
      auto& self = *static_cast<StallingEncoder*>(user);
      return self.inner.rates(self.inner.user, bitrate, fps);
    };
    wrapped.stop = [](void* user) {
      auto& self = *static_cast<StallingEncoder*>(user);
      self.inner.stop(self.inner.user);
    };
    return wrapped;
  }
};

// `threads` host threads capture at 60 fps together (picture numbers
// interleaved, each thread its own pool), as orv_webrtc_video allows.
class CaptureThreads {
 public:
  CaptureThreads(HostSide& host, PictureLedger& ledger, HeldPictures& held, int threads) {
    for (int index = 0; index < threads; ++index) {
      threads_.emplace_back([this, &host, &ledger, &held, index, threads] {
        PicturePool pool(320, 180, 8);
        auto next = std::chrono::steady_clock::now();
        for (std::uint32_t number = 1 + index; running_.load(); number += threads) {
          auto picture = pool.acquire();
          draw_numbered(*picture, number);
          const auto record = held.wrap(ledger.make_frame(picture, orv_webrtc_now_us(), number * 1500));
          if (orv_webrtc_video(host.handle(), &record) == 1) {
            std::uint32_t last = last_.load();
            while (number > last && !last_.compare_exchange_weak(last, number)) {
            }
          }
          next += std::chrono::microseconds(1000000 * threads / 60);
          std::this_thread::sleep_until(next);
        }
      });
    }
  }
  ~CaptureThreads() { stop(); }
  void stop() {
    running_ = false;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::uint32_t last_accepted() const { return last_.load(); }

 private:
  std::atomic<bool> running_{true};
  std::atomic<std::uint32_t> last_{0};
  std::vector<std::thread> threads_;  // last: start after the other members
};

TEST(StalledEncoder, PicturesReplacedWhileTheEncoderIsBehindGoBackAtOnce) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  // The engine holds at most: the picture inside the stalled encode call, the
  // newest picture submitted, the one each capturing thread has wrapped but
  // whose predecessor it has not given back yet, and the last frame the
  // library's encoder stage kept. A stall of 300 ms at 60 fps otherwise holds
  // the 18 pictures captured during it.
  const struct Case {
    const char* name;
    int threads;
  } cases[] = {{"one capturing thread", 1}, {"three capturing threads", 3}};
  for (const auto& c : cases) {
    const int bound = 3 + c.threads;
    PictureLedger::Counts counts;
    HeldPictures held;
    StallingEncoder stalling;
    stalling.stall = 300ms;
    {
      SessionHooks hooks;
      hooks.configure = [](json& host_config, json& player_config) {
        host_config["media"]["fps"] = 60;
        player_config["media"]["fps"] = 60;
      };
      hooks.before_create = [&stalling](MediaSession& session) {
        stalling.inner = session.host.encoder_backend;
        session.host.encoder_backend = stalling.backend();
      };
      MediaSession session(h264, 60000, nullptr, json::object(), hooks);
      ASSERT_TRUE(session.start()) << c.name;
      ToneFeed tone(session.host, 1000, 500);
      CaptureThreads capture(session.host, session.ledger, held, c.threads);
      ASSERT_TRUE(eventually([&] { return session.shown_numbers().size() >= 30; }, 20s))
          << c.name << ": shown " << session.shown_numbers().size() << "; " << session.describe_codecs();

      stalling.armed = true;
      ASSERT_TRUE(eventually([&] { return stalling.stalled.load(); }, 5s)) << c.name << ": the encoder never stalled";
      const auto after_stall = capture.last_accepted();
      // Half a second of pictures captured after the stall is shown.
      ASSERT_TRUE(eventually(
          [&] {
            const auto shown = session.shown_numbers();
            return std::count_if(shown.begin(), shown.end(), [&](std::uint32_t n) { return n > after_stall; }) >= 30;
          },
          10s))
          << c.name << ": shown after the stall "
          << [&] {
               const auto shown = session.shown_numbers();
               return std::count_if(shown.begin(), shown.end(), [&](std::uint32_t n) { return n > after_stall; });
             }()
          << "; " << session.describe_codecs();
      capture.stop();
      tone.stop();
      session.player.destroy();
      session.host.destroy();
      counts = session.ledger.counts();
    }
    EXPECT_GT(held.retains(), 60) << c.name;
    std::printf("%s: at most %d pictures held at once (bound %d)\n", c.name, held.peak(), bound);
    EXPECT_LE(held.peak(), bound) << c.name << ": pictures held at once while the encoder stalled";
    EXPECT_EQ(held.held(), 0) << c.name;
    EXPECT_EQ(held.repeated(), 0) << c.name;
    EXPECT_EQ(counts.outstanding, 0u) << c.name;
    EXPECT_EQ(counts.released, counts.wrapped) << c.name;
    EXPECT_EQ(counts.anomalies, 0u) << c.name;
  }
}

}  // namespace
}  // namespace orv::test
