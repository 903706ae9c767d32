/*
 * Drives the encoder and the decoder through the function tables that the create step fills in,
 * and turns their callbacks into state a test can wait for. Pictures enter through encode, the
 * library takes its own reference through hold, and finished units reach deliver, which stores
 * them under mutex_ and wakes wait_units. A collected unit can go straight into
 * LibraryDecoder::decode, whose deliver keeps a retained frame until release_all. Creation must
 * succeed before start, encode, decode, rates or stop is called, because a failed create leaves
 * the table of function pointers null.
 */
#include "library_session.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "gst_codecs.h"
#include "orv/media/picture_hold.h"

namespace orv::test {

std::string media_json(const std::string& codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                       std::uint32_t bitrate_mbps) {
  // Any codec other than "h264" gets the profile "main", so "h265" and "av1" share it.
  return CodecMedia{codec, codec == "h264" ? "constrained-baseline" : "main", width, height, fps, bitrate_mbps}.json();
}

// ---------------------------------------------------------------------------

LibraryEncoder::LibraryEncoder(const std::string& element, const std::string& report) {
  orv_gst_encoder_config config{};
  config.element = element.c_str();
  config.probe_report = report.c_str();
  config.format = ORV_GST_FORMAT_I420;
  // The callbacks cast this pointer back to the object, so the object must keep its address while
  // the encoder exists; the deleted copy operations help ensure that.
  config.user = this;
  config.hold = &LibraryEncoder::hold;
  config.deliver = &LibraryEncoder::deliver;
  // Starting as an empty string makes create_error_ empty when create writes no message.
  char error[256] = "";
  encoder_ = orv_gst_encoder_create(&config, error, sizeof error);
  create_error_ = error;
  if (encoder_) orv_gst_encoder_backend(encoder_, &backend_);
}

// The handle is destroyed in the destructor body, while mutex_, units_ and held_ are still alive
// for callbacks that arrive during the call.
LibraryEncoder::~LibraryEncoder() { orv_gst_encoder_destroy(encoder_); }

std::string LibraryEncoder::error() const {
  char text[512] = "";
  orv_gst_encoder_error(encoder_, text, sizeof text);
  return text;
}

std::string LibraryEncoder::element() const {
  char text[128] = "";
  orv_gst_encoder_element(encoder_, text, sizeof text);
  return text;
}

orv_gst_counters LibraryEncoder::counters() const {
  orv_gst_counters counters{};
  orv_gst_encoder_counters(encoder_, &counters);
  return counters;
}

int LibraryEncoder::start(const std::string& media) {
  return backend_.start(backend_.user, media.data(), static_cast<unsigned>(media.size()));
}

int LibraryEncoder::encode(std::uint32_t width, std::uint32_t height, std::uint32_t number, bool keyframe,
                           std::int64_t time_us) {
  // This local reference ends when the method returns. A picture the encoder still needs survives
  // through the reference that hold adds.
  PictureRef picture = numbered_picture(width, height, number);
  const orv_webrtc_frame frame = ledger_.make_frame(picture, time_us, number, 1);
  return backend_.encode(backend_.user, nullptr, &frame, keyframe ? 1 : 0);
}

int LibraryEncoder::rates(unsigned bitrate_bps, double fps) { return backend_.rates(backend_.user, bitrate_bps, fps); }

void LibraryEncoder::stop() { backend_.stop(backend_.user); }

// The count covers units since construction, as units_ is never cleared: with 3 units stored,
// wait_units(5) waits for two more. The condition is tested before sleeping, so earlier arrivals
// count, and a timeout returns false.
bool LibraryEncoder::wait_units(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return units_.size() >= count; });
}

std::vector<CollectedUnit> LibraryEncoder::units() {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while deliver keeps appending.
  return units_;
}

std::int64_t LibraryEncoder::held() const { return held_.load(); }

namespace {
// What unhold needs to undo one hold. It receives only the owner pointer, so the counter's address
// travels with the picture.
struct Hold {
  Picture* picture;
  std::atomic<std::int64_t>* held;
};
}  // namespace

int LibraryEncoder::hold(void* user, void* handle, orv_gst_picture* out) {
  auto& self = *static_cast<LibraryEncoder*>(user);
  auto* picture = static_cast<Picture*>(handle);
  // The reference is taken before the plane pointers are handed out, so the pixels outlive the
  // caller's own reference. Each call allocates its own Hold, which lets one picture be held
  // several times. The counter lives in the encoder object, so a hold must end before that object
  // does.
  picture->add_ref();
  self.held_.fetch_add(1);
  media::describe_planes(*picture, out);
  out->owner = new Hold{picture, &self.held_};
  out->unhold = &LibraryEncoder::unhold;
  return 1;
}

void LibraryEncoder::unhold(void* owner) {
  auto* hold = static_cast<Hold*>(owner);
  hold->held->fetch_sub(1);
  hold->picture->release();
  delete hold;
}

int LibraryEncoder::deliver(void* user, void*, const orv_webrtc_encoded* unit) {
  auto& self = *static_cast<LibraryEncoder*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(unit->data);
  std::lock_guard lock(self.mutex_);
  // The bytes are copied, so a collected unit does not depend on unit->data after this callback
  // returns.
  self.units_.push_back({std::vector<std::uint8_t>(bytes, bytes + unit->size), unit->keyframe != 0,
                         unit->rtp_timestamp});
  self.changed_.notify_all();
  return 1;
}

// ---------------------------------------------------------------------------

LibraryDecoder::LibraryDecoder(const std::string& element, const std::string& report) {
  orv_gst_decoder_config config{};
  config.element = element.c_str();
  config.probe_report = report.c_str();
  config.format = ORV_GST_FORMAT_I420;
  config.user = this;
  config.deliver = &LibraryDecoder::deliver;
  char error[256] = "";
  decoder_ = orv_gst_decoder_create(&config, error, sizeof error);
  create_error_ = error;
  if (decoder_) orv_gst_decoder_backend(decoder_, &backend_);
}

LibraryDecoder::~LibraryDecoder() {
  // The decoder goes first, so frames delivered up to that point are in the list when release_all
  // gives them back. This relies on a retained frame staying releasable after its decoder is gone.
  orv_gst_decoder_destroy(decoder_);
  release_all();
}

std::string LibraryDecoder::error() const {
  char text[512] = "";
  orv_gst_decoder_error(decoder_, text, sizeof text);
  return text;
}

std::string LibraryDecoder::element() const {
  char text[128] = "";
  orv_gst_decoder_element(decoder_, text, sizeof text);
  return text;
}

orv_gst_counters LibraryDecoder::counters() const {
  orv_gst_counters counters{};
  orv_gst_decoder_counters(decoder_, &counters);
  return counters;
}

int LibraryDecoder::start(const std::string& media) {
  // The size is remembered so that pictures() can tell whether a frame has the expected
  // dimensions. Malformed JSON throws here, before the backend is started.
  const auto document = nlohmann::json::parse(media);
  width_ = document["width"];
  height_ = document["height"];
  return backend_.start(backend_.user, media.data(), static_cast<unsigned>(media.size()));
}

int LibraryDecoder::decode(const CollectedUnit& unit) {
  orv_webrtc_encoded record{};
  // The record borrows the unit's bytes, so the unit must stay alive during the call.
  record.data = unit.bytes.data();
  record.size = static_cast<std::uint32_t>(unit.bytes.size());
  record.rtp_timestamp = unit.rtp_timestamp;
  record.keyframe = unit.keyframe ? 1 : 0;
  record.epoch = 1;
  return backend_.decode(backend_.user, nullptr, &record);
}

void LibraryDecoder::stop() { backend_.stop(backend_.user); }

bool LibraryDecoder::wait_picture(std::uint32_t rtp_timestamp, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Looks for one timestamp among the kept frames, not for a count. A picture that arrived earlier
  // succeeds at once, and one dropped by release_all is no longer found.
  return changed_.wait_for(lock, limit, [&] {
    for (const orv_webrtc_frame& frame : frames_) {
      if (frame.rtp_timestamp == rtp_timestamp) return true;
    }
    return false;
  });
}

int LibraryDecoder::deliver(void* user, void*, const orv_webrtc_frame* frame) {
  auto& self = *static_cast<LibraryDecoder*>(user);
  // Kept as the engine keeps a picture it shows later: one retain now, one
  // release when the test lets it go.
  frame->retain(frame->user);
  self.retained_.fetch_add(1);
  std::lock_guard lock(self.mutex_);
  self.frames_.push_back(*frame);
  self.changed_.notify_all();
  return 1;
}

std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> LibraryDecoder::pictures() {
  // Held while the pixels are copied, so release_all cannot give a frame back in the middle of a
  // read.
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> out;
  for (const orv_webrtc_frame& frame : frames_) {
    const auto& from = *static_cast<const orv_gst_picture*>(frame.handle);
    std::optional<std::uint32_t> number;
    // A frame of another format or size is still listed, but with an empty number.
    if (from.format == ORV_GST_FORMAT_I420 && from.width == width_ && from.height == height_) {
      PictureRef copy = Picture::create(from.width, from.height);
      for (int plane = 0; plane < 3; ++plane) {
        // Chroma rows are half the width rounded up: 641 luma pixels give 321 bytes. Rows are
        // copied one at a time because the two pictures may have different strides.
        const std::size_t row_bytes = plane == 0 ? from.width : (from.width + 1) / 2;
        for (std::uint32_t row = 0; row < copy->plane_height(plane); ++row) {
          std::memcpy(copy->plane(plane) + static_cast<std::size_t>(row) * copy->stride(plane),
                      from.data[plane] + static_cast<std::size_t>(row) * from.stride[plane], row_bytes);
        }
      }
      number = read_number(*copy);
    }
    out.emplace_back(frame.rtp_timestamp, number);
  }
  return out;
}

void LibraryDecoder::release_all() {
  std::lock_guard lock(mutex_);
  for (const orv_webrtc_frame& frame : frames_) {
    frame.release(frame.user);
    retained_.fetch_sub(1);
  }
  // Clearing under the same lock ensures that each frame is released once, so a second call does
  // nothing.
  frames_.clear();
}

}  // namespace orv::test
