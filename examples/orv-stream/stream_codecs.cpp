/*
 * Wraps liborv-gst's C encoder and decoder handles in two owning classes. Each constructor creates
 * its handle or throws with the library's text, and the destructor destroys it. The other methods
 * have the library fill a local record or buffer and return the result by value. backend supplies
 * the functions the engine calls; try_start calls the same ones itself.
 */
#include "stream_codecs.h"

#include <stdexcept>

#include "orv/media/picture_hold.h"

namespace orv::stream {

HostEncoder::HostEncoder(const std::string& element, const std::string& report) {
  orv_gst_encoder_config config{};
  config.element = element.c_str();
  config.probe_report = report.c_str();
  config.format = ORV_GST_FORMAT_I420;
  config.hold = &media::hold_picture;
  char error[256] = "";
  encoder_ = orv_gst_encoder_create(&config, error, sizeof error);
  // The destructor does not run after this throw, and there is no handle for it to destroy.
  if (!encoder_) throw std::runtime_error(std::string("encoder: ") + error);
}

HostEncoder::~HostEncoder() { orv_gst_encoder_destroy(encoder_); }

orv_webrtc_video_backend HostEncoder::backend() const {
  orv_webrtc_video_backend backend{};
  orv_gst_encoder_backend(encoder_, &backend);
  return backend;
}

CodecSummary HostEncoder::summary() const {
  orv_gst_counters counters{};
  orv_gst_encoder_counters(encoder_, &counters);
  // Refused units are taken off: 100 units with 3 refused count as 97 delivered.
  return {counters.units - counters.refused, counters.errors, counters.bitrate_bps};
}

std::string HostEncoder::last_error() const {
  char text[512] = "";
  orv_gst_encoder_error(encoder_, text, sizeof text);
  return text;
}

std::string HostEncoder::try_start(const std::string& media) {
  const auto record = backend();
  if (record.start(record.user, media.data(), static_cast<unsigned>(media.size())) != 1) {
    const auto why = last_error();
    // An empty result means success, so a failure without library text gets a fixed message.
    return why.empty() ? std::string("the encoder did not start") : why;
  }
  // Reached only after start answered 1, so a failed start is not followed by a stop.
  record.stop(record.user);
  return {};
}

std::string HostEncoder::element() const {
  char text[256] = "";
  orv_gst_encoder_element(encoder_, text, sizeof text);
  return text;
}

PlayerDecoder::PlayerDecoder(const std::string& element, const std::string& report) {
  orv_gst_decoder_config config{};
  config.element = element.c_str();
  config.probe_report = report.c_str();
  config.format = ORV_GST_FORMAT_I420;
  char error[256] = "";
  decoder_ = orv_gst_decoder_create(&config, error, sizeof error);
  if (!decoder_) throw std::runtime_error(std::string("decoder: ") + error);
}

PlayerDecoder::~PlayerDecoder() { orv_gst_decoder_destroy(decoder_); }

orv_webrtc_decoder_backend PlayerDecoder::backend() const {
  orv_webrtc_decoder_backend backend{};
  orv_gst_decoder_backend(decoder_, &backend);
  return backend;
}

CodecSummary PlayerDecoder::summary() const {
  orv_gst_counters counters{};
  orv_gst_decoder_counters(decoder_, &counters);
  // The third field is left out, so bitrate_bps keeps its default of 0.
  return {counters.pictures - counters.refused, counters.errors};
}

std::string PlayerDecoder::last_error() const {
  char text[512] = "";
  orv_gst_decoder_error(decoder_, text, sizeof text);
  return text;
}

}  // namespace orv::stream
