// What one codec did and its last error, readable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "orv/gst_backend.h"

namespace orv::gst {

class CodecRecord {
 public:
  std::atomic<std::uint64_t> pictures{0}, units{0}, keyframes{0}, dropped{0}, refused{0}, errors{0}, restarts{0};
  std::atomic<std::uint32_t> bitrate_bps{0};
  std::atomic<double> fps{0};

  orv_gst_counters snapshot() const;
  // Counts an error and keeps its text as the last one.
  void note_error(const std::string& text);
  // Keeps a refusal's text without counting it as a pipeline error.
  void note_refusal(const std::string& text);
  std::string last_error() const;
  void set_element(const std::string& name);
  std::string element() const;

 private:
  mutable std::mutex mutex_;
  std::string last_error_;  // guarded by mutex_
  std::string element_;     // guarded by mutex_
};

// Copies `text` into a caller's buffer the C way; answers its full length.
std::size_t copy_text(const std::string& text, char* out, std::size_t size) noexcept;

}  // namespace orv::gst
