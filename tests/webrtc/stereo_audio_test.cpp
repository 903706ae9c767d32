// The audio codec factories offer Opus only as 48 kHz stereo.
#include "media/stereo_audio_factories.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orv::internet::webrtc {
namespace {

// Checks the stereo rule at two levels: stereo_opus edits a format in place or throws, and each
// factory lists a single Opus format that already carries stereo parameters.
TEST(StereoOpus, RewritesOpusAndLeavesOtherFormats) {
  ::webrtc::SdpAudioFormat opus("opus", 48000, 2, {{"minptime", "10"}, {"stereo", "0"}});
  stereo_opus(opus);
  // The whole map is compared, so minptime must survive, stereo=0 must become 1, and an extra key
  // would fail.
  const ::webrtc::SdpAudioFormat::Parameters expected = {{"minptime", "10"},
                                                         {"stereo", "1"},
                                                         {"sprop-stereo", "1"},
                                                         {"maxplaybackrate", "48000"},
                                                         {"sprop-maxcapturerate", "48000"}};
  EXPECT_EQ(opus.parameters, expected);

  ::webrtc::SdpAudioFormat pcmu("PCMU", 8000, 1);
  // 8000 Hz mono would be refused for Opus; another codec must pass without a throw.
  stereo_opus(pcmu);
  EXPECT_TRUE(pcmu.parameters.empty());

  // Each format breaks one condition: one channel, then 16000 Hz. The loop copies because
  // initializer-list elements are const.
  for (auto format : {::webrtc::SdpAudioFormat("opus", 48000, 1), ::webrtc::SdpAudioFormat("opus", 16000, 2)}) {
    EXPECT_THROW(stereo_opus(format), std::runtime_error) << format.clockrate_hz << "/" << format.num_channels;
  }
}

TEST(StereoAudioFactories, ListOnlyStereoOpus) {
  const auto encoders = create_audio_encoder_factory()->GetSupportedEncoders();
  // ASSERT ends the test here on a wrong count, so encoders[0] is never read from an empty list.
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_EQ(encoders[0].format.name, "opus");
  EXPECT_EQ(encoders[0].format.parameters.at("stereo"), "1");
  EXPECT_EQ(encoders[0].info.num_channels, 2u);
  EXPECT_EQ(encoders[0].info.sample_rate_hz, 48000);

  const auto decoders = create_audio_decoder_factory()->GetSupportedDecoders();
  ASSERT_EQ(decoders.size(), 1u);
  EXPECT_EQ(decoders[0].format.name, "opus");
  EXPECT_EQ(decoders[0].format.parameters.at("sprop-stereo"), "1");
}

}  // namespace
}  // namespace orv::internet::webrtc
