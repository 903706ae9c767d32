/*
 * Makes, names, checks and stores probe results. verdict fills in a result with no checks passed,
 * and valid_probe_profile tells whether its profile can be probed at all. proven asks for full
 * success, and record puts the result into the matrix.
 */
#include "orv/video/capability.h"

#include <algorithm>

namespace orv::video {

Capability verdict(std::string backend, ORVVideoCodec codec, ORVCodecOperation operation,
                   const ORVCodecProfile& profile, int32_t support, std::string reason) {
  Capability c;
  c.backend = std::move(backend);
  c.reason = std::move(reason);
  c.codec = codec;
  c.operation = operation;
  c.support = support;
  c.profile = profile;
  // Marked as hardware, so proven refuses it until a gpu_id is filled in or the mark is cleared.
  c.hardware = true;
  return c;
}

std::string_view codec_name(ORVVideoCodec codec) {
  switch (codec) {
    case ORVVideoCodecH264: return "h264";
    case ORVVideoCodecHEVC: return "hevc";
    case ORVVideoCodecAV1: return "av1";
  }
  return "";
}

std::string_view operation_name(ORVCodecOperation operation) {
  return operation == ORVCodecOperationDecode ? "decode" : "encode";
}

bool same_profile(const ORVCodecProfile& a, const ORVCodecProfile& b) {
  return a.width == b.width && a.height == b.height && a.fps == b.fps && a.bit_depth == b.bit_depth &&
         a.bitrate == b.bitrate && a.low_latency == b.low_latency && a.hdr == b.hdr &&
         a.chroma444 == b.chroma444;
}

bool valid_probe_profile(const Capability& c) {
  const auto codec = static_cast<int>(c.codec);
  const auto operation = static_cast<int>(c.operation);
  const ORVCodecProfile& p = c.profile;
  // The flags are bool members, but a record filled from elsewhere may carry any byte.
  const auto flag = [](const bool& value) {
    unsigned char raw = 0;
    static_assert(sizeof(bool) == 1);
    // Copies the raw byte, since reading a bool that holds, say, 2 is undefined and the compiler
    // could drop the test against 1.
    __builtin_memcpy(&raw, &value, 1);
    return raw;
  };
  // The codec codes run 2, 3, 4 without a gap, so a range test covers them.
  if (codec < ORVVideoCodecH264 || codec > ORVVideoCodecAV1) return false;
  if (operation != ORVCodecOperationEncode && operation != ORVCodecOperationDecode) return false;
  if (p.width < 1 || p.width > 16384 || p.height < 1 || p.height > 16384) return false;
  if (p.fps < 1 || p.fps > 1000) return false;
  if (p.bit_depth != 8 && p.bit_depth != 10) return false;
  if (flag(p.low_latency) > 1 || flag(p.hdr) > 1 || flag(p.chroma444) > 1) return false;
  return !(flag(p.hdr) == 1 && p.bit_depth != 10);
}

bool proven(const Capability& c) {
  return c.support == support_supported && c.validated == validated_all && !c.backend.empty() &&
         !(c.hardware && c.gpu_id.empty());
}

void record(Matrix& matrix, Capability capability) {
  // Support, reason and validated bits are not part of the key, so a later result for the same
  // probe replaces the earlier one, while a different bitrate alone makes a separate entry.
  const auto same = std::find_if(matrix.begin(), matrix.end(), [&](const Capability& entry) {
    return entry.gpu_id == capability.gpu_id && entry.backend == capability.backend &&
           entry.codec == capability.codec && entry.operation == capability.operation &&
           same_profile(entry.profile, capability.profile);
  });
  if (same != matrix.end()) {
    *same = std::move(capability);
  } else {
    matrix.push_back(std::move(capability));
  }
}

}  // namespace orv::video
