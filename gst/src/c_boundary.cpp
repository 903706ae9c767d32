// The exports: C records in, C++ objects behind opaque handles, no exception
// out.
#include <exception>
#include <new>

#include "codec_record.h"
#include "decoder.h"
#include "encoder.h"
#include "media_profile.h"
#include "orv/gst_backend.h"

using orv::gst::copy_text;
using orv::gst::Decoder;
using orv::gst::Encoder;

// The handle holds its Encoder by value, so deleting the handle runs the Encoder's destructor. The
// constructor hands the C config straight on; whatever it throws is caught in `create`.
struct orv_gst_encoder {
  explicit orv_gst_encoder(const orv_gst_encoder_config& config) : encoder(config) {}
  Encoder encoder;
};

// The decoding counterpart: one Decoder lives exactly as long as its handle.
struct orv_gst_decoder {
  explicit orv_gst_decoder(const orv_gst_decoder_config& config) : decoder(config) {}
  Decoder decoder;
};

namespace {

// Serves both create calls. `Made` is built straight from the C config, and its constructor
// refuses a bad one by throwing; the exception's text then lands in the caller's buffer and null
// is answered. When the constructor throws, the new expression frees the memory itself, so nothing
// is left to clean up here.
template <typename Made, typename Config>
Made* create(const Config* config, char* error, size_t error_size) noexcept {
  try {
    if (!config) {
      copy_text("no configuration", error, error_size);
      return nullptr;
    }
    return new Made(*config);
  } catch (const std::exception& failure) {
    copy_text(failure.what(), error, error_size);
  } catch (...) {
    copy_text("internal error", error, error_size);
  }
  return nullptr;
}

// Takes a callable rather than a string so that the getter, which locks and copies and so may
// throw, runs inside the try. On failure the caller gets an empty text and the length 0.
template <typename Read>
size_t text_of(Read read, char* text, size_t size) noexcept {
  try {
    return copy_text(read(), text, size);
  } catch (...) {
    return copy_text("", text, size);
  }
}

}  // namespace

extern "C" {

ORV_GST_EXPORT int orv_gst_abi(void) { return 1; }

ORV_GST_EXPORT int orv_gst_media_read(const char* json, size_t len, orv_gst_media* media) {
  try {
    // The parser takes an unsigned length, so a longer text is refused before the cast could cut
    // it: 0x100000005 would become 5.
    if (!json || !media || len > 0xFFFFFFFFu) return 0;
    const auto profile = orv::gst::MediaProfile::parse(json, static_cast<unsigned>(len));
    // The comparison is >= to keep a byte for the NUL: codec[8] takes at most 7 characters,
    // codec_profile[32] at most 31.
    if (!profile || profile->codec.size() >= sizeof media->codec ||
        profile->codec_profile.size() >= sizeof media->codec_profile) {
      return 0;
    }
    // The zeroed record supplies the NULs, which std::string::copy does not write. Filling a local
    // one first leaves the caller's record untouched on every path that answers 0.
    orv_gst_media out{};
    profile->codec.copy(out.codec, profile->codec.size());
    profile->codec_profile.copy(out.codec_profile, profile->codec_profile.size());
    out.width = profile->width;
    out.height = profile->height;
    out.fps = profile->fps;
    out.bitrate_mbps = profile->bitrate_mbps;
    *media = out;
    return 1;
  } catch (...) {
    return 0;
  }
}

ORV_GST_EXPORT orv_gst_encoder* orv_gst_encoder_create(const orv_gst_encoder_config* config, char* error,
                                                       size_t error_size) {
  return create<orv_gst_encoder>(config, error, error_size);
}

// Null is accepted, since deleting a null pointer does nothing.
ORV_GST_EXPORT void orv_gst_encoder_destroy(orv_gst_encoder* encoder) {
  try {
    delete encoder;
  } catch (...) {
  }
}

ORV_GST_EXPORT int orv_gst_encoder_backend(orv_gst_encoder* encoder, orv_webrtc_video_backend* backend) {
  if (!encoder || !backend) return -1;
  *backend = encoder->encoder.backend();
  return 1;
}

// A null handle reads like an encoder without an error: empty text, length 0.
ORV_GST_EXPORT size_t orv_gst_encoder_error(const orv_gst_encoder* encoder, char* text, size_t size) {
  if (!encoder) return copy_text("", text, size);
  return text_of([&] { return encoder->encoder.record().last_error(); }, text, size);
}

ORV_GST_EXPORT size_t orv_gst_encoder_element(const orv_gst_encoder* encoder, char* text, size_t size) {
  if (!encoder) return copy_text("", text, size);
  return text_of([&] { return encoder->encoder.record().element(); }, text, size);
}

ORV_GST_EXPORT int orv_gst_encoder_counters(const orv_gst_encoder* encoder, orv_gst_counters* counters) {
  if (!encoder || !counters) return -1;
  *counters = encoder->encoder.record().snapshot();
  return 1;
}

ORV_GST_EXPORT orv_gst_decoder* orv_gst_decoder_create(const orv_gst_decoder_config* config, char* error,
                                                       size_t error_size) {
  return create<orv_gst_decoder>(config, error, error_size);
}

ORV_GST_EXPORT void orv_gst_decoder_destroy(orv_gst_decoder* decoder) {
  try {
    delete decoder;
  } catch (...) {
  }
}

// The record's `user` points at the Decoder inside this handle, so the handle must outlive the
// engine's use of the record.
ORV_GST_EXPORT int orv_gst_decoder_backend(orv_gst_decoder* decoder, orv_webrtc_decoder_backend* backend) {
  if (!decoder || !backend) return -1;
  *backend = decoder->decoder.backend();
  return 1;
}

ORV_GST_EXPORT size_t orv_gst_decoder_error(const orv_gst_decoder* decoder, char* text, size_t size) {
  if (!decoder) return copy_text("", text, size);
  return text_of([&] { return decoder->decoder.record().last_error(); }, text, size);
}

ORV_GST_EXPORT size_t orv_gst_decoder_element(const orv_gst_decoder* decoder, char* text, size_t size) {
  if (!decoder) return copy_text("", text, size);
  return text_of([&] { return decoder->decoder.record().element(); }, text, size);
}

ORV_GST_EXPORT int orv_gst_decoder_counters(const orv_gst_decoder* decoder, orv_gst_counters* counters) {
  if (!decoder || !counters) return -1;
  *counters = decoder->decoder.record().snapshot();
  return 1;
}

}  // extern "C"
