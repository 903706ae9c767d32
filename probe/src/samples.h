#pragma once
// The stored single-key-frame bitstreams that decoder probes are fed with.
#include <cstdint>
#include <span>

#include "orv/video/profile.h"

namespace orv::video {

struct Sample {
  ORVVideoCodec codec;
  uint32_t width;
  uint32_t height;
  uint32_t bit_depth;
  bool high_profile;  // the H.264 High set of the RTP path
  std::span<const unsigned char> bytes;
};

// Every stored sample (defined in the generated samples_data.cpp).
std::span<const Sample> samples();

}  // namespace orv::video
