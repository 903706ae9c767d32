#pragma once
// Per-codec names used to list elements and to write pipeline texts.
#include <array>
#include <string_view>

#include "orv/video/profile.h"

namespace orv::video {

struct CodecFacts {
  std::string_view caps_name;
  std::string_view parser;
  std::string_view parser_option;
  std::string_view stream_caps;
};

const CodecFacts& codec_facts(ORVVideoCodec codec);

// The order both probe passes walk.
inline constexpr std::array<ORVVideoCodec, 3> codecs{ORVVideoCodecAV1, ORVVideoCodecHEVC, ORVVideoCodecH264};

}  // namespace orv::video
