// What the Player shows: every decoded picture (the latest kept for the
// window and the snapshots), and, when the Host stamps its pictures, the
// number read back from each one's pixels, frames lost (gaps in the numbers)
// and glass-to-glass time when the Host's capture times share this machine's
// clock. Whether the Host stamps is told by its hello over the rendezvous;
// over a grant nobody tells, so the numbers count once a stamp has been read
// (a stamp's check bits make one that reads by chance from an ordinary screen
// practically impossible).
//
// Threads: `shown` runs on the library's rendering thread, `captured` on the
// rendezvous reader thread, the rest on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "orv/gst_backend.h"
#include "orv_webrtc.h"
#include "stream_pictures.h"

namespace orv::stream {

// Whether the Host's pictures carry a frame number stamp.
enum class Stamps { yes, no, unknown };

class PlayerScreen {
 public:
  PlayerScreen(std::uint32_t width, std::uint32_t height);
  PlayerScreen(const PlayerScreen&) = delete;
  PlayerScreen& operator=(const PlayerScreen&) = delete;

  void shown(const orv_webrtc_frame& frame) noexcept;
  // The Host captured picture `number` at `capture_us` on its clock.
  void captured(std::uint32_t number, std::int64_t capture_us) noexcept;
  // Whether the Host's capture times are on this process's clock.
  void set_same_clock(bool same) { same_clock_ = same; }
  // Before the first picture: whether the Host stamps (unknown until set).
  void set_stamps(Stamps stamps) { stamps_ = stamps; }

  struct Second {
    bool numbered = false;         // frame numbers are measured (the Host stamps)
    std::uint64_t pictures = 0;    // in total: decoded pictures shown, numbered or not
    std::uint64_t shown = 0;       // pictures with a readable number since the last call
    std::uint64_t unreadable = 0;  // in total
    std::uint64_t lost = 0;        // in total: numbers skipped between shown pictures
    std::uint32_t last_number = 0;
    std::int64_t glass_median_us = -1;  // over the pictures since the last call; -1 when not measured
  };
  // The counters, starting a new second.
  Second take_second();
  // Decoded pictures shown, numbered or not.
  std::uint64_t total_shown() const { return total_shown_.load(); }
  // Every shown picture in the order shown (the first `record_limit` of
  // them).
  struct Shown {
    std::uint32_t number = 0;    // 0 when it carries no readable number
    std::int64_t shown_us = 0;  // orv_webrtc_now_us
    std::int64_t glass_us = -1;  // -1 when not measured
  };
  static constexpr std::size_t record_limit = 60 * 60 * 60;
  std::vector<Shown> record() const;
  // A copy of the latest shown picture; null before one. Its number is the
  // one read from its stamp, else the count of pictures shown so far.
  PictureRef latest() const;
  // The same, but null unless its number differs from `number` (the window
  // asks this way many times a second).
  PictureRef latest_unless(std::uint32_t number) const;

 private:
  static constexpr std::size_t capture_slots = 4096;
  struct Capture {
    std::atomic<std::uint32_t> number{0};
    std::atomic<std::int64_t> us{0};
  };
  std::vector<Capture> captures_;  // by number % capture_slots
  std::atomic<bool> same_clock_{false};
  std::atomic<Stamps> stamps_{Stamps::unknown};
  std::atomic<bool> stamp_seen_{false};
  std::atomic<std::uint64_t> unreadable_{0};
  std::atomic<std::uint64_t> total_shown_{0};

  mutable std::mutex mutex_;
  std::uint64_t shown_ = 0;            // guarded by mutex_
  std::uint64_t lost_ = 0;             // guarded by mutex_
  std::uint32_t last_number_ = 0;      // guarded by mutex_
  std::vector<std::int64_t> glass_us_;  // guarded by mutex_; capacity fixed
  std::vector<Shown> record_;          // guarded by mutex_; grows to record_limit
  PictureRef latest_;       // guarded by mutex_; pixels written under it
  PictureRef scratch_;      // guarded by mutex_: the decoded picture being read
  bool has_latest_ = false;            // guarded by mutex_
};

}  // namespace orv::stream
