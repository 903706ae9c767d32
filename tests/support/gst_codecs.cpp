/*
 * Puts liborv-gst's encoder and decoder behind the C backend records the engine takes, and counts
 * what passes through. The engine calls the static callbacks with `user` set to the wrapper; they
 * call the matching method, which updates the counters and passes the call on to `library_`, the
 * library's own record. Finished work returns through `deliver_cb`, possibly on another thread,
 * and goes to the `deliver_` function given at construction. Decoded pictures are first copied
 * into a pool that `start` sizes to the session. The counters are atomics, so callbacks and
 * readers need no common lock.
 */
#include "gst_codecs.h"

#include <cstring>
#include <stdexcept>

#include <gst/gst.h>
#include <nlohmann/json.hpp>

#include "orv/media/picture_hold.h"

namespace orv::test {

EncodedDelivery engine_encoded_delivery() {
  return [](void* peer, const orv_webrtc_encoded& unit) { return orv_webrtc_encoded_frame(peer, &unit); };
}

DecodedDelivery engine_decoded_delivery() {
  return [](void* peer, const orv_webrtc_frame& frame) { return orv_webrtc_decoded_frame(peer, &frame); };
}

std::optional<CodecMedia> CodecMedia::parse(const char* text, unsigned len) {
  orv_gst_media read{};
  if (orv_gst_media_read(text, len, &read) != 1) return std::nullopt;
  CodecMedia media;
  media.codec = read.codec;
  media.codec_profile = read.codec_profile;
  media.width = read.width;
  media.height = read.height;
  media.fps = read.fps;
  media.bitrate_mbps = read.bitrate_mbps;
  return media;
}

std::string CodecMedia::json() const {
  return nlohmann::json{{"width", width},
                        {"height", height},
                        {"fps", fps},
                        {"bitrate_mbps", bitrate_mbps},
                        {"codec", codec},
                        {"codec_profile", codec_profile},
                        {"fps_mode", "normal"},
                        {"bit_depth", 8},
                        {"chroma", "420"},
                        {"audio_codec", "opus"},
                        {"audio_channels", 2},
                        {"audio_sample_rate", 48000}}
      .dump();
}

// Each counter is loaded on its own, so a snapshot taken while others count is not one instant. If
// an encode is counted and dropped just after `calls` was read as 0, the result shows calls 0 and
// dropped 1. Stop the traffic before comparing counters with each other.
CodecCounters CodecCounterSet::snapshot() const {
  CodecCounters out;
  out.started = started.load();
  out.stopped = stopped.load();
  out.calls = calls.load();
  out.keyframes = keyframes.load();
  out.dropped = dropped.load();
  out.delivered = delivered.load();
  out.refused = refused.load();
  out.resets = resets.load();
  out.errors = errors.load();
  out.rate_calls = rate_calls.load();
  out.last_bitrate_bps = last_bitrate_bps.load();
  out.last_fps = last_fps.load();
  return out;
}

// Any result but 1 counts as refused, so 0 and -1 land in the same counter.
void CodecCounterSet::count_delivery(int result) { (result == 1 ? delivered : refused).fetch_add(1); }

// The count rises before the text is stored, so a reader may briefly see the new count with the
// previous text. Only the latest text is kept.
void CodecCounterSet::note_error(const std::string& text) {
  errors.fetch_add(1);
  std::lock_guard lock(error_mutex_);
  last_error_ = text;
}

std::string CodecCounterSet::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

// Threads that arrive during the first call wait in `call_once` until `gst_init` has returned, so
// every caller finds GStreamer ready.
void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// ---------------------------------------------------------------------------
// Encoder

GstEncoder::GstEncoder(EncodedDelivery deliver, const std::string& element) : deliver_(std::move(deliver)) {
  ensure_gstreamer();
  orv_gst_encoder_config config{};
  config.element = element.c_str();
  config.format = ORV_GST_FORMAT_I420;
  // The library hands this pointer back to `hold_cb` and `deliver_cb`, so the object must stay at
  // its address; the deleted copy operations keep it there.
  config.user = this;
  config.hold = &GstEncoder::hold_cb;
  config.deliver = &GstEncoder::deliver_cb;
  char error[256] = "";
  encoder_ = orv_gst_encoder_create(&config, error, sizeof error);
  // A throw from the constructor skips the destructor, which loses nothing here because there is
  // no encoder to destroy.
  if (!encoder_) throw std::runtime_error(std::string("liborv-gst encoder: ") + error);
  orv_gst_encoder_backend(encoder_, &library_);
}

// Members outlive the destructor's body, so a delivery made while the library shuts down still
// finds `deliver_` and `counters_` alive.
GstEncoder::~GstEncoder() { orv_gst_encoder_destroy(encoder_); }

// The record carries a bare `this`, so the encoder has to outlive every peer the record was given
// to.
orv_webrtc_video_backend GstEncoder::backend() {
  orv_webrtc_video_backend backend{};
  backend.user = this;
  backend.start = &GstEncoder::start_cb;
  backend.encode = &GstEncoder::encode_cb;
  backend.rates = &GstEncoder::rates_cb;
  backend.stop = &GstEncoder::stop_cb;
  return backend;
}

// Adds the library's errors to those noted here: one delivery that threw plus two library errors
// reads as 3.
CodecCounters GstEncoder::counters() const {
  CodecCounters out = counters_.snapshot();
  orv_gst_counters library{};
  orv_gst_encoder_counters(encoder_, &library);
  out.errors += library.errors;
  return out;
}

std::string GstEncoder::last_error() const {
  char text[512] = "";
  orv_gst_encoder_error(encoder_, text, sizeof text);
  return text;
}

int GstEncoder::start(const char* media_json, unsigned len) {
  const int result = library_.start(library_.user, media_json, len);
  if (result == 1) counters_.started.fetch_add(1);
  return result;
}

// `keyframes` counts requests, not the key frames that come out. Only an answer of 0 counts as
// dropped; a negative one raises `calls` alone.
int GstEncoder::encode(void* peer, const orv_webrtc_frame& frame, bool keyframe) {
  counters_.calls.fetch_add(1);
  if (keyframe) counters_.keyframes.fetch_add(1);
  const int result = library_.encode(library_.user, peer, &frame, keyframe ? 1 : 0);
  if (result == 0) counters_.dropped.fetch_add(1);
  return result;
}

// The values are recorded before the library answers, so they show what was last asked even when
// the library turns it down.
int GstEncoder::rates(unsigned bitrate_bps, double fps) {
  counters_.rate_calls.fetch_add(1);
  counters_.last_bitrate_bps.store(bitrate_bps);
  counters_.last_fps.store(fps);
  return library_.rates(library_.user, bitrate_bps, fps);
}

// Counts every call, also one without a successful start before it, so `stopped` can exceed
// `started`.
void GstEncoder::stop() {
  counters_.stopped.fetch_add(1);
  library_.stop(library_.user);
}

int GstEncoder::start_cb(void* user, const char* media_json, unsigned len) noexcept {
  return static_cast<GstEncoder*>(user)->start(media_json, len);
}

// A null frame is answered with -1 before `encode` runs and so appears in no counter.
int GstEncoder::encode_cb(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) noexcept {
  return frame ? static_cast<GstEncoder*>(user)->encode(peer, *frame, keyframe != 0) : -1;
}

int GstEncoder::rates_cb(void* user, unsigned bitrate_bps, double fps) noexcept {
  return static_cast<GstEncoder*>(user)->rates(bitrate_bps, fps);
}

void GstEncoder::stop_cb(void* user) noexcept { static_cast<GstEncoder*>(user)->stop(); }

int GstEncoder::hold_cb(void* user, void* handle, orv_gst_picture* out) noexcept {
  return media::hold_picture(user, handle, out);
}

// An exception must not leave this `noexcept` function, as that would end the process. A delivery
// that throws is answered with 0 and counted as an error, not as refused.
int GstEncoder::deliver_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept {
  auto& self = *static_cast<GstEncoder*>(user);
  try {
    const int result = self.deliver_(peer, *unit);
    self.counters_.count_delivery(result);
    return result;
  } catch (...) {
    self.counters_.note_error("encoded delivery threw");
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Decoder

GstDecoder::GstDecoder(PictureLedger& ledger, DecodedDelivery deliver, const std::string& element)
    : ledger_(ledger), deliver_(std::move(deliver)) {
  ensure_gstreamer();
  orv_gst_decoder_config config{};
  config.element = element.c_str();
  config.format = ORV_GST_FORMAT_I420;
  config.user = this;
  config.deliver = &GstDecoder::deliver_cb;
  char error[256] = "";
  decoder_ = orv_gst_decoder_create(&config, error, sizeof error);
  if (!decoder_) throw std::runtime_error(std::string("liborv-gst decoder: ") + error);
  orv_gst_decoder_backend(decoder_, &library_);
}

// As with the encoder, the pool, the counters and `deliver_` are still alive while the library
// shuts down. `ledger_` is only a reference, so the caller's ledger must outlive this object.
GstDecoder::~GstDecoder() { orv_gst_decoder_destroy(decoder_); }

orv_webrtc_decoder_backend GstDecoder::backend() {
  orv_webrtc_decoder_backend backend{};
  backend.user = this;
  backend.start = &GstDecoder::start_cb;
  backend.decode = &GstDecoder::decode_cb;
  backend.stop = &GstDecoder::stop_cb;
  backend.reset = &GstDecoder::reset_cb;
  return backend;
}

CodecCounters GstDecoder::counters() const {
  CodecCounters out = counters_.snapshot();
  orv_gst_counters library{};
  orv_gst_decoder_counters(decoder_, &library);
  out.errors += library.errors;
  return out;
}

// Joins the wrapper's own text and the library's, own text first. With only an own error the
// separator stays at the end: "decoded delivery threw; ".
std::string GstDecoder::last_error() const {
  char text[512] = "";
  orv_gst_decoder_error(decoder_, text, sizeof text);
  const std::string own = counters_.last_error();
  return own.empty() ? std::string(text) : own + "; " + text;
}

int GstDecoder::start(const char* media_json, unsigned len) {
  // The pool is set up before the library starts, because the first picture may arrive on another
  // thread before `start` returns. A restart at the same size keeps the pool, while going from
  // 1280x720 to 1920x1080 replaces it. Text that does not parse leaves the pool alone, and the
  // library still gives the answer.
  if (const auto media = CodecMedia::parse(media_json, len)) {
    std::lock_guard lock(pool_mutex_);
    if (!pool_ || pool_->width() != media->width || pool_->height() != media->height) {
      pool_ = std::make_unique<PicturePool>(media->width, media->height);
    }
  }
  const int result = library_.start(library_.user, media_json, len);
  if (result == 1) counters_.started.fetch_add(1);
  return result;
}

int GstDecoder::decode(void* peer, const orv_webrtc_encoded& unit) {
  counters_.calls.fetch_add(1);
  if (unit.keyframe) counters_.keyframes.fetch_add(1);
  return library_.decode(library_.user, peer, &unit);
}

void GstDecoder::stop() {
  counters_.stopped.fetch_add(1);
  library_.stop(library_.user);
}

int GstDecoder::reset() {
  counters_.resets.fetch_add(1);
  return library_.reset(library_.user);
}

// Parsing and allocating the pool can throw, so a failure is turned into 0, not started, before it
// reaches the `noexcept` boundary.
int GstDecoder::start_cb(void* user, const char* media_json, unsigned len) noexcept {
  try {
    return static_cast<GstDecoder*>(user)->start(media_json, len);
  } catch (...) {
    return 0;
  }
}

int GstDecoder::decode_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept {
  return unit ? static_cast<GstDecoder*>(user)->decode(peer, *unit) : -1;
}

void GstDecoder::stop_cb(void* user) noexcept { static_cast<GstDecoder*>(user)->stop(); }

int GstDecoder::reset_cb(void* user) noexcept { return static_cast<GstDecoder*>(user)->reset(); }

namespace {

// Copies the library's I420 picture into a pooled one; empty on a mismatch.
PictureRef copy_picture(const orv_gst_picture& from, PicturePool& pool) {
  if (from.format != ORV_GST_FORMAT_I420 || from.width != pool.width() || from.height != pool.height()) return {};
  PictureRef picture = pool.acquire();
  for (int plane = 0; plane < 3; ++plane) {
    // Chroma planes have half the luma width, rounded up: 1920 gives 960, and 5 would give 3. Rows
    // are copied one at a time because the two strides may differ.
    const std::size_t row_bytes = plane == 0 ? picture->width() : (picture->width() + 1) / 2;
    for (std::uint32_t row = 0; row < picture->plane_height(plane); ++row) {
      std::memcpy(picture->plane(plane) + static_cast<std::size_t>(row) * picture->stride(plane),
                  from.data[plane] + static_cast<std::size_t>(row) * from.stride[plane], row_bytes);
    }
  }
  return picture;
}

}  // namespace

int GstDecoder::deliver_cb(void* user, void* peer, const orv_webrtc_frame* frame) noexcept {
  auto& self = *static_cast<GstDecoder*>(user);
  try {
    PictureRef picture;
    {
      // The lock covers the copy only. `deliver_` runs after it is released, so a receiver that
      // calls `start`, which takes the same mutex, does not deadlock.
      std::lock_guard lock(self.pool_mutex_);
      if (self.pool_) picture = copy_picture(*static_cast<const orv_gst_picture*>(frame->handle), *self.pool_);
    }
    // Reached when no pool exists yet as well as on a format or size mismatch. The picture never
    // gets to `deliver_`, so it counts as an error and not as refused.
    if (!picture) {
      self.counters_.note_error("decoder: picture not of the session's size or format");
      return 0;
    }
    orv_webrtc_frame record = self.ledger_.make_frame(picture, frame->timestamp_us, frame->rtp_timestamp, frame->epoch);
    // The size reported with the decoded frame replaces whatever the ledger put in the record.
    record.width = frame->width;
    record.height = frame->height;
    const int result = self.deliver_(peer, record);
    self.counters_.count_delivery(result);
    return result;
  } catch (...) {
    self.counters_.note_error("decoded delivery threw");
    return 0;
  }
}

}  // namespace orv::test
