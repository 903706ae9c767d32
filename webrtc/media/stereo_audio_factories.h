// Audio codec factories that offer Opus only as 48 kHz stereo.
#pragma once

#include <vector>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/audio_codecs/audio_encoder_factory.h"
#include "api/scoped_refptr.h"

namespace orv::internet::webrtc {

// Rewrites an "opus" format to stereo 48 kHz parameters; other formats stay
// unchanged. An Opus format that is not 48000 Hz with 2 channels raises
// "RTC_AUDIO_CODEC_UNAVAILABLE".
void stereo_opus(::webrtc::SdpAudioFormat& format);

// Wraps an encoder factory: its "opus" entries are rewritten by stereo_opus and
// carry the wrapped factory's codec information for the rewritten format, which
// must say 2 channels at 48000 Hz. The library calls these methods on its
// worker thread, where no exception may escape: an Opus entry that fails the
// rule is left out of the list, so the session later finds no Opus capability.
class StereoAudioEncoderFactory : public ::webrtc::AudioEncoderFactory {
 public:
  explicit StereoAudioEncoderFactory(rtc::scoped_refptr<::webrtc::AudioEncoderFactory> wrapped);

  std::vector<::webrtc::AudioCodecSpec> GetSupportedEncoders() override;
  absl::optional<::webrtc::AudioCodecInfo> QueryAudioEncoder(const ::webrtc::SdpAudioFormat& format) override;
  std::unique_ptr<::webrtc::AudioEncoder> MakeAudioEncoder(
      int payload_type, const ::webrtc::SdpAudioFormat& format,
      absl::optional<::webrtc::AudioCodecPairId> codec_pair_id) override;

 private:
  rtc::scoped_refptr<::webrtc::AudioEncoderFactory> wrapped_;
};

// Wraps a decoder factory: every entry of its list passes through stereo_opus
// (a failing entry is left out, as above).
class StereoAudioDecoderFactory : public ::webrtc::AudioDecoderFactory {
 public:
  explicit StereoAudioDecoderFactory(rtc::scoped_refptr<::webrtc::AudioDecoderFactory> wrapped);

  std::vector<::webrtc::AudioCodecSpec> GetSupportedDecoders() override;
  bool IsSupportedDecoder(const ::webrtc::SdpAudioFormat& format) override;
  std::unique_ptr<::webrtc::AudioDecoder> MakeAudioDecoder(
      const ::webrtc::SdpAudioFormat& format, absl::optional<::webrtc::AudioCodecPairId> codec_pair_id) override;

 private:
  rtc::scoped_refptr<::webrtc::AudioDecoderFactory> wrapped_;
};

// The Opus-only factories of this build, wrapped as above.
rtc::scoped_refptr<::webrtc::AudioEncoderFactory> create_audio_encoder_factory();
rtc::scoped_refptr<::webrtc::AudioDecoderFactory> create_audio_decoder_factory();

}  // namespace orv::internet::webrtc
