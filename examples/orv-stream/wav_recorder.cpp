/*
 * Records played 16-bit stereo sound to a new WAV file while keeping file writes out of played.
 * That method copies frames into a bounded buffer under mutex_, and flush swaps the buffer out and
 * writes it. The destructor flushes once more, then rewrites the header with the final sizes.
 * flush has to run often enough to keep the buffer from filling, since frames beyond its room are
 * dropped and counted.
 */
#include "wav_recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "modes.h"

namespace orv::stream {
namespace {

// Two seconds at 48 kHz.
constexpr std::size_t max_waiting_frames = 2 * 48000;

// A new file only: an existing one (or a link in its place) is refused.
std::FILE* create_new(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) ::close(fd);
  return file;
}

void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::array<std::uint8_t, 44> header(std::uint32_t data_bytes) {
  std::array<std::uint8_t, 44> h{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                 16,  0,   0,   0,   1, 0, 2, 0, 0,   0,   0,   0,   0,   0,   0,   0,
                                 4,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
  // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36.
  put32(&h[4], 36 + data_bytes);
  put32(&h[24], 48000);
  put32(&h[28], 48000 * 4);
  put32(&h[40], data_bytes);
  return h;
}

}  // namespace

WavRecorder::WavRecorder(const std::string& path, std::string& problem) : file_(create_new(path)) {
  waiting_.reserve(max_waiting_frames * 2);
  if (!file_) {
    problem = "cannot make the new file " + path + ": " + std::strerror(errno);
    return;
  }
  const auto h = header(0);
  if (std::fwrite(h.data(), 1, h.size(), file_.get()) != h.size()) problem = "cannot write " + path;
}

WavRecorder::~WavRecorder() {
  if (!file_) return;
  flush();
  // Capped so that header's 36 + data_bytes still fits in 32 bits: 0xffffffdb + 36 is 0xffffffff.
  const auto h = header(static_cast<std::uint32_t>(std::min<std::uint64_t>(frames_written_ * 4, 0xffffffdbu)));
  if (std::fseek(file_.get(), 0, SEEK_SET) == 0) std::fwrite(h.data(), 1, h.size(), file_.get());
}

void WavRecorder::played(const std::int16_t* pcm, unsigned frames) noexcept {
  std::lock_guard lock(mutex_);
  // Room is measured against the capacity, so the insert below does not reallocate: with room for
  // 100 frames, a block of 480 keeps 100 and drops 380.
  const std::size_t room = (waiting_.capacity() - waiting_.size()) / 2;
  const std::size_t kept = std::min<std::size_t>(frames, room);
  waiting_.insert(waiting_.end(), pcm, pcm + kept * 2);
  dropped_ += frames - kept;
}

void WavRecorder::flush() {
  if (!file_) return;
  std::vector<std::int16_t> samples;
  // Allocated before locking, so played is held up for no more than a swap.
  samples.reserve(max_waiting_frames * 2);
  {
    std::lock_guard lock(mutex_);
    samples.swap(waiting_);  // waiting_ keeps the reserved capacity
  }
  // Little-endian samples, as on x86-64; nothing past the limit.
  const auto room = max_frames - std::min(frames_written_, max_frames);
  const auto frames = std::min<std::uint64_t>(samples.size() / 2, room);
  if (frames < samples.size() / 2 && !full_) {
    full_ = true;
    say("player: the WAV file holds " + std::to_string(max_frames / 48000 / 60) +
        " minutes; later sound is not written");
  }
  // One item is a 4-byte stereo frame, so a short write adds only the whole frames written.
  frames_written_ += std::fwrite(samples.data(), 4, frames, file_.get());
  std::fflush(file_.get());
}

}  // namespace orv::stream
