/*
 * Picks the stored key frame that equals the request in codec, size, bit depth and High flag; an
 * empty span means there is none.
 */
#include "orv/video/sample_choice.h"

#include "samples.h"

namespace orv::video {

std::span<const unsigned char> sample_for(ORVVideoCodec codec, const ORVCodecProfile& profile, bool rtp) {
  if (profile.chroma444) return {};
  // Without rtp, H.264 matches only samples whose High flag is clear.
  const bool high = rtp && codec == ORVVideoCodecH264;
  if (high && (profile.bit_depth != 8 || profile.hdr)) return {};
  for (const Sample& sample : samples()) {
    if (sample.codec == codec && sample.width == profile.width && sample.height == profile.height &&
        sample.bit_depth == profile.bit_depth && sample.high_profile == high) {
      return sample.bytes;
    }
  }
  return {};
}

}  // namespace orv::video
