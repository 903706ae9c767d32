/*
 * Wraps the library's Opus factories so that the formats they advertise ask for 48 kHz stereo.
 * Only the lists of supported codecs are changed: the entries are rewritten by stereo_opus, and
 * those that cannot be stereo are left out. Queries and the creation of encoders and decoders go
 * to the wrapped factory with the caller's format as it is, so they follow what was negotiated.
 */
#include "stereo_audio_factories.h"

#include <stdexcept>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/make_ref_counted.h"

namespace orv::internet::webrtc {

// Edits the format in place and leaves other codecs alone. The test comes before the first write,
// so a format that makes it throw is unchanged.
void stereo_opus(::webrtc::SdpAudioFormat& format) {
  if (format.name != "opus") return;
  if (format.clockrate_hz != 48000 || format.num_channels != 2) {
    throw std::runtime_error("RTC_AUDIO_CODEC_UNAVAILABLE");
  }
  // These overwrite existing values of the same keys and keep other parameters. Without the stereo
  // keys, Opus in SDP defaults to mono.
  format.parameters["stereo"] = "1";
  format.parameters["sprop-stereo"] = "1";
  format.parameters["maxplaybackrate"] = "48000";
  format.parameters["sprop-maxcapturerate"] = "48000";
}

StereoAudioEncoderFactory::StereoAudioEncoderFactory(rtc::scoped_refptr<::webrtc::AudioEncoderFactory> wrapped)
    : wrapped_(std::move(wrapped)) {}

std::vector<::webrtc::AudioCodecSpec> StereoAudioEncoderFactory::GetSupportedEncoders() {
  std::vector<::webrtc::AudioCodecSpec> out;
  for (auto codec_spec : wrapped_->GetSupportedEncoders()) {
    if (codec_spec.format.name == "opus") {
      try {
        stereo_opus(codec_spec.format);
      } catch (const std::exception&) {
        // One unsuitable entry is left out instead of failing the whole list.
        continue;
      }
      // The info that came with the entry describes the format before the rewrite, so it is asked
      // for again. An entry whose answer is not 2 channels at 48000 Hz is dropped, and otherwise
      // the new info replaces the old.
      const auto info = wrapped_->QueryAudioEncoder(codec_spec.format);
      if (!info || info->num_channels != 2 || info->sample_rate_hz != 48000) continue;
      codec_spec.info = *info;
    }
    out.push_back(std::move(codec_spec));
  }
  return out;
}

absl::optional<::webrtc::AudioCodecInfo> StereoAudioEncoderFactory::QueryAudioEncoder(
    const ::webrtc::SdpAudioFormat& format) {
  return wrapped_->QueryAudioEncoder(format);
}

std::unique_ptr<::webrtc::AudioEncoder> StereoAudioEncoderFactory::MakeAudioEncoder(
    int payload_type, const ::webrtc::SdpAudioFormat& format,
    absl::optional<::webrtc::AudioCodecPairId> codec_pair_id) {
  return wrapped_->MakeAudioEncoder(payload_type, format, codec_pair_id);
}

StereoAudioDecoderFactory::StereoAudioDecoderFactory(rtc::scoped_refptr<::webrtc::AudioDecoderFactory> wrapped)
    : wrapped_(std::move(wrapped)) {}

std::vector<::webrtc::AudioCodecSpec> StereoAudioDecoderFactory::GetSupportedDecoders() {
  std::vector<::webrtc::AudioCodecSpec> out;
  for (auto codec_spec : wrapped_->GetSupportedDecoders()) {
    try {
      // Called for every codec, as it ignores those that are not Opus. The entry's info stays as
      // the wrapped factory gave it.
      stereo_opus(codec_spec.format);
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(std::move(codec_spec));
  }
  return out;
}

bool StereoAudioDecoderFactory::IsSupportedDecoder(const ::webrtc::SdpAudioFormat& format) {
  return wrapped_->IsSupportedDecoder(format);
}

std::unique_ptr<::webrtc::AudioDecoder> StereoAudioDecoderFactory::MakeAudioDecoder(
    const ::webrtc::SdpAudioFormat& format, absl::optional<::webrtc::AudioCodecPairId> codec_pair_id) {
  return wrapped_->MakeAudioDecoder(format, codec_pair_id);
}

// Opus is the only codec in the template list, so it is the only one that can be offered or
// created.
rtc::scoped_refptr<::webrtc::AudioEncoderFactory> create_audio_encoder_factory() {
  return rtc::make_ref_counted<StereoAudioEncoderFactory>(
      ::webrtc::CreateAudioEncoderFactory<::webrtc::AudioEncoderOpus>());
}

rtc::scoped_refptr<::webrtc::AudioDecoderFactory> create_audio_decoder_factory() {
  return rtc::make_ref_counted<StereoAudioDecoderFactory>(
      ::webrtc::CreateAudioDecoderFactory<::webrtc::AudioDecoderOpus>());
}

}  // namespace orv::internet::webrtc
