/*
 * Keeps a codec's statistics in lock-free atomics and its two texts under one mutex, so that other
 * threads can read them while the codec runs.
 */
#include "codec_record.h"

#include <cstring>

namespace orv::gst {

// Each counter is loaded on its own, so a snapshot taken while the codec runs may mix values from
// slightly different moments.
orv_gst_counters CodecRecord::snapshot() const {
  orv_gst_counters out{};
  out.pictures = pictures.load();
  out.units = units.load();
  out.keyframes = keyframes.load();
  out.dropped = dropped.load();
  out.refused = refused.load();
  out.errors = errors.load();
  out.restarts = restarts.load();
  out.bitrate_bps = bitrate_bps.load();
  out.fps = fps.load();
  return out;
}

void CodecRecord::note_error(const std::string& text) {
  errors.fetch_add(1);
  note_refusal(text);
}

void CodecRecord::note_refusal(const std::string& text) {
  std::lock_guard lock(mutex_);
  last_error_ = text;
}

std::string CodecRecord::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

void CodecRecord::set_element(const std::string& name) {
  std::lock_guard lock(mutex_);
  element_ = name;
}

std::string CodecRecord::element() const {
  std::lock_guard lock(mutex_);
  return element_;
}

// With size 4, "error" becomes "err" plus the NUL and the answer is 5, which tells the caller that
// the text was cut.
std::size_t copy_text(const std::string& text, char* out, std::size_t size) noexcept {
  if (out && size > 0) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size();
}

}  // namespace orv::gst
