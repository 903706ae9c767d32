/*
 * Maps a codec to one of three fixed sets of element names and caps fragments. The returned
 * reference points at static storage, so it stays valid, and any value other than HEVC or AV1 gets
 * the H.264 set.
 */
#include "codec_facts.h"

namespace orv::video {

const CodecFacts& codec_facts(ORVVideoCodec codec) {
  static constexpr CodecFacts h264{"video/x-h264", "h264parse", " config-interval=-1",
                                   ",stream-format=byte-stream,alignment=au"};
  static constexpr CodecFacts hevc{"video/x-h265", "h265parse", " config-interval=-1",
                                   ",stream-format=byte-stream,alignment=au"};
  static constexpr CodecFacts av1{"video/x-av1", "av1parse", "", ",stream-format=obu-stream,alignment=tu"};
  switch (codec) {
    case ORVVideoCodecHEVC: return hevc;
    case ORVVideoCodecAV1: return av1;
    case ORVVideoCodecH264: break;
  }
  return h264;
}

}  // namespace orv::video
