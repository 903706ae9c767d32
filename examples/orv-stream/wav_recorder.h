// The Player's played sound written to a new WAV file as it plays (16-bit
// stereo at 48 kHz): an existing file is refused (O_EXCL), and at most
// `max_frames` (30 minutes) are written. The playout thread only queues samples (at most two seconds
// waiting; more is dropped and counted); the main thread writes them with
// `flush`, and the destructor fixes the header's sizes and closes the file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orv::stream {

class WavRecorder {
 public:
  static constexpr std::uint64_t max_frames = 30ull * 60 * 48000;

  // `problem` is set when the file cannot be made.
  WavRecorder(const std::string& path, std::string& problem);
  WavRecorder(const WavRecorder&) = delete;
  WavRecorder& operator=(const WavRecorder&) = delete;
  ~WavRecorder();

  void played(const std::int16_t* pcm, unsigned frames) noexcept;  // playout thread
  void flush();                                                    // main thread
  double seconds_written() const { return static_cast<double>(frames_written_) / 48000.0; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t frames_written_ = 0;  // main thread
  bool full_ = false;                 // main thread: the limit was reached

  std::mutex mutex_;
  std::vector<std::int16_t> waiting_;  // guarded by mutex_; capacity fixed
  std::uint64_t dropped_ = 0;          // guarded by mutex_
};

}  // namespace orv::stream
