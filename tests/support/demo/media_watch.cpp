/*
 * Matches captured pictures with shown ones by number and keeps what was seen and heard within
 * fixed limits. submitted() stores a capture time in the atomic slot for its number, and shown()
 * looks that slot up to compute a latency. pictures() later compares the slots with the numbers
 * shown to count losses. One mutex guards the growing vectors, and data beyond their reserved
 * capacity is dropped.
 */
#include "media_watch.h"

#include <algorithm>
#include <cstring>

namespace orv::demo {

MediaWatch::MediaWatch(std::uint32_t width, std::uint32_t height, std::uint32_t max_number,
                       std::size_t max_audio_frames, std::uint32_t still_number)
    : still_number_(still_number),
      captured_(static_cast<std::size_t>(max_number) + 1),
      still_(orv::test::Picture::create(width, height)) {
  numbers_.reserve(max_number);
  glass_us_.reserve(max_number);
  sound_.reserve(max_audio_frames * 2);
}

void MediaWatch::submitted(std::uint32_t number, std::int64_t capture_us, int result) noexcept {
  // A refused picture leaves its slot at 0, which keeps it out of both the latencies and the loss
  // count.
  if (result == 1 && number < captured_.size()) captured_[number].store(capture_us);
}

void MediaWatch::shown(const orv_webrtc_frame& frame) noexcept {
  const std::int64_t now = orv_webrtc_now_us();
  const auto& picture = orv::test::picture_of(frame);
  const auto number = orv::test::read_number(picture);
  if (!number) {
    ++unreadable_;
    return;
  }
  const std::int64_t captured = *number < captured_.size() ? captured_[*number].load() : 0;
  std::lock_guard lock(mutex_);
  if (numbers_.size() < numbers_.capacity()) numbers_.push_back(*number);
  // Numbers without a capture time add no entry here, so glass_us_ can be shorter than numbers_
  // and their indexes need not match.
  if (captured != 0 && glass_us_.size() < glass_us_.capacity()) glass_us_.push_back(now - captured);
  if (!still_taken_ && *number >= still_number_ && picture.size() == still_->size()) {
    std::memcpy(still_->data(), picture.data(), picture.size());
    still_->set_number(*number);
    still_taken_ = true;
  }
}

void MediaWatch::played(const std::int16_t* pcm, unsigned frames) noexcept {
  if (!recording_.load()) return;
  std::lock_guard lock(mutex_);
  // Counted in whole stereo frames: with capacity 10 and 6 samples held, room is 2, so a block of
  // 3 frames keeps its first 2.
  const std::size_t room = (sound_.capacity() - sound_.size()) / 2;
  const std::size_t kept = std::min<std::size_t>(frames, room);
  sound_.insert(sound_.end(), pcm, pcm + kept * 2);
}

MediaWatch::Pictures MediaWatch::pictures() const {
  Pictures out;
  {
    std::lock_guard lock(mutex_);
    out.numbers = numbers_;
    out.glass_us = glass_us_;
  }
  out.unreadable = unreadable_.load();
  std::vector<bool> seen(captured_.size(), false);
  for (const auto number : out.numbers) {
    if (number < seen.size()) seen[number] = true;
  }
  for (std::uint32_t number = 1; number < captured_.size(); ++number) {
    if (captured_[number].load() == 0) continue;
    ++out.accepted;
    out.last_accepted = number;
  }
  // With 1, 2, 3 and 5 accepted and 1 and 3 shown, lost is 2; a picture still in flight counts as
  // lost.
  for (std::uint32_t number = 1; number <= out.last_accepted; ++number) {
    if (captured_[number].load() != 0 && !seen[number]) ++out.lost;
  }
  return out;
}

std::size_t MediaWatch::shown_count() const {
  std::lock_guard lock(mutex_);
  return numbers_.size();
}

std::vector<std::int16_t> MediaWatch::sound() const {
  std::lock_guard lock(mutex_);
  return sound_;
}

const orv::test::Picture* MediaWatch::still() const {
  std::lock_guard lock(mutex_);
  return still_taken_ ? still_.get() : nullptr;
}

std::int64_t median(std::vector<std::int64_t> values) {
  if (values.empty()) return 0;
  // An even count takes the upper middle value: 10, 20, 30, 40 gives index 2, so 30.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace orv::demo
