// What a person at the Player would see and hear, measured: the number read
// from every shown picture's pixels, each picture's glass-to-glass time (its
// capture at the Host to its arrival at on_video_frame, matched by number),
// one decoded picture kept for a still, and the played sound.
//
// Threads: `submitted` runs on the Host's picture feed thread, `shown` on the
// Player's rendering thread, `played` on its playout thread, everything else
// on the demo's main thread. The per-frame calls never allocate: every buffer
// is sized when the watch is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "orv_webrtc.h"
#include "test_pictures.h"

namespace orv::demo {

class MediaWatch {
 public:
  // Room for pictures numbered up to `max_number`, `max_audio_frames` stereo
  // frames of sound, and a still of `width` x `height` taken from the first
  // readable picture numbered `still_number` or later.
  MediaWatch(std::uint32_t width, std::uint32_t height, std::uint32_t max_number, std::size_t max_audio_frames,
             std::uint32_t still_number);
  MediaWatch(const MediaWatch&) = delete;
  MediaWatch& operator=(const MediaWatch&) = delete;

  // Feed thread: picture `number` was captured at `capture_us` and submitted
  // with `result`.
  void submitted(std::uint32_t number, std::int64_t capture_us, int result) noexcept;
  // Rendering thread: a decoded picture reached on_video_frame.
  void shown(const orv_webrtc_frame& frame) noexcept;
  // Playout thread: 10 ms of played sound; kept only after start_recording.
  void played(const std::int16_t* pcm, unsigned frames) noexcept;
  void start_recording() { recording_ = true; }

  struct Pictures {
    std::vector<std::uint32_t> numbers;     // read from the shown pictures, in order
    std::vector<std::int64_t> glass_us;     // glass-to-glass of each with a known capture time
    std::uint64_t unreadable = 0;           // shown pictures without a readable number
    std::uint32_t accepted = 0;             // submitted pictures the engine accepted
    std::uint32_t last_accepted = 0;        // the highest accepted number
    std::uint32_t lost = 0;                 // accepted, at most last_accepted, never shown
  };
  Pictures pictures() const;
  std::size_t shown_count() const;
  // The played sound so far (interleaved stereo).
  std::vector<std::int16_t> sound() const;
  // The still, once taken.
  const orv::test::Picture* still() const;

 private:
  const std::uint32_t still_number_;
  std::vector<std::atomic<std::int64_t>> captured_;  // by number; 0 until accepted (feed thread writes)
  std::atomic<std::uint64_t> unreadable_{0};
  std::atomic<bool> recording_{false};

  mutable std::mutex mutex_;
  std::vector<std::uint32_t> numbers_;   // guarded by mutex_; capacity fixed
  std::vector<std::int64_t> glass_us_;   // guarded by mutex_; capacity fixed
  std::vector<std::int16_t> sound_;      // guarded by mutex_; capacity fixed
  orv::test::PictureRef still_;          // pixels written once under mutex_, before still_taken_
  bool still_taken_ = false;             // guarded by mutex_
};

// The median of `values` (0 when empty).
std::int64_t median(std::vector<std::int64_t> values);

}  // namespace orv::demo
