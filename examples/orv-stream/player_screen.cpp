/*
 * Copies decoded pictures out of the decoder's memory, reads their stamped numbers and derives
 * loss and latency from them. captured() files the Host's capture times in a ring, where shown()
 * looks them up by number. shown() fills a scratch picture and swaps it with the latest one; the
 * main thread takes copies and statistics under the same mutex.
 */
#include "player_screen.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace orv::stream {

PlayerScreen::PlayerScreen(std::uint32_t width, std::uint32_t height)
    : captures_(capture_slots), latest_(Picture::create(width, height)), scratch_(Picture::create(width, height)) {
  glass_us_.reserve(1024);
}

void PlayerScreen::captured(std::uint32_t number, std::int64_t capture_us) noexcept {
  // Numbers 4096 apart share a slot: 5 and 4101 both use slot 5. Clearing the number first keeps a
  // reader from pairing the old number with the new time.
  auto& slot = captures_[number % capture_slots];
  slot.number.store(0);
  slot.us.store(capture_us);
  slot.number.store(number);
}

void PlayerScreen::shown(const orv_webrtc_frame& frame) noexcept {
  // Taken before the lock and the copying, so that neither adds to the glass-to-glass time.
  const std::int64_t now = orv_webrtc_now_us();
  const auto& decoded = *static_cast<const orv_gst_picture*>(frame.handle);
  std::lock_guard lock(mutex_);
  if (decoded.format != ORV_GST_FORMAT_I420 || decoded.width != scratch_->width() ||
      decoded.height != scratch_->height()) {
    ++unreadable_;
    return;
  }
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma rows round up: a width of 1367 has 684 samples. Rows are copied singly because the
    // two strides may differ.
    const std::size_t row_bytes = plane == 0 ? decoded.width : (decoded.width + 1) / 2;
    for (std::uint32_t row = 0; row < scratch_->plane_height(plane); ++row) {
      std::memcpy(scratch_->plane(plane) + static_cast<std::size_t>(row) * scratch_->stride(plane),
                  decoded.data[plane] + static_cast<std::size_t>(row) * decoded.stride[plane], row_bytes);
    }
  }
  ++total_shown_;
  const auto stamps = stamps_.load();
  const auto number = stamps == Stamps::no ? std::nullopt : read_number(*scratch_);
  if (number) stamp_seen_ = true;
  std::int64_t glass = -1;
  if (number && same_clock_.load()) {
    const auto& slot = captures_[*number % capture_slots];
    const std::int64_t us = slot.us.load();
    if (slot.number.load() == *number && us > 0) glass = now - us;
  }
  if (number) {
    ++shown_;
    // After 10, number 13 adds 2 lost. The first number adds none, and a late, lower one neither
    // adds nor moves last_number_ back.
    if (last_number_ != 0 && *number > last_number_ + 1) lost_ += *number - last_number_ - 1;
    last_number_ = std::max(last_number_, *number);
    if (glass >= 0 && glass_us_.size() < glass_us_.capacity()) glass_us_.push_back(glass);
  } else if (stamps != Stamps::no) {
    ++unreadable_;
  }
  if (record_.size() < record_limit) record_.push_back({number.value_or(0), now, glass});
  // The old latest picture becomes the next scratch buffer, which saves a second copy.
  std::swap(latest_, scratch_);
  latest_->set_number(number ? *number : static_cast<std::uint32_t>(total_shown_.load()));
  has_latest_ = true;
}

PlayerScreen::Second PlayerScreen::take_second() {
  Second second;
  second.numbered = stamps_.load() == Stamps::yes || (stamps_.load() == Stamps::unknown && stamp_seen_.load());
  second.unreadable = unreadable_.load();
  second.pictures = total_shown_.load();
  std::vector<std::int64_t> glass;
  {
    std::lock_guard lock(mutex_);
    // Restarts each second, while `lost` keeps running.
    second.shown = std::exchange(shown_, 0);
    second.lost = lost_;
    second.last_number = last_number_;
    glass.swap(glass_us_);
    // Without this the swapped-in vector has no capacity and shown() would store no more samples.
    glass_us_.reserve(1024);
  }
  if (!glass.empty()) {
    const auto middle = glass.begin() + static_cast<std::ptrdiff_t>(glass.size() / 2);
    std::nth_element(glass.begin(), middle, glass.end());
    second.glass_median_us = *middle;
  }
  return second;
}

std::vector<PlayerScreen::Shown> PlayerScreen::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

PictureRef PlayerScreen::latest() const { return latest_unless(0); }

PictureRef PlayerScreen::latest_unless(std::uint32_t number) const {
  std::lock_guard lock(mutex_);
  if (!has_latest_ || latest_->number() == number) return {};
  // A deep copy, since shown() will overwrite these pixels once the buffers swap again.
  auto copy = Picture::create(latest_->width(), latest_->height());
  std::memcpy(copy->data(), latest_->data(), latest_->size());
  copy->set_number(latest_->number());
  return copy;
}

}  // namespace orv::stream
