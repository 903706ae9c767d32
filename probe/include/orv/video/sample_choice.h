#pragma once
// Which stored bitstream a decoder probe is fed with.
#include <span>

#include "orv/video/profile.h"

namespace orv::video {

// The RTP pass uses the H.264 High sample of the exact size (8-bit, no HDR, no 4:4:4);
// otherwise the sample of the codec, exact size and bit depth (no 4:4:4). Empty when none fits.
std::span<const unsigned char> sample_for(ORVVideoCodec codec, const ORVCodecProfile& profile, bool rtp);

}  // namespace orv::video
