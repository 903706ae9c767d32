#pragma once
// One probe result and the ordered matrix of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orv/video/profile.h"

namespace orv::video {

struct Capability {
  std::string gpu_id;
  std::string gpu;
  std::string backend;
  std::string reason;
  ORVVideoCodec codec{ORVVideoCodecH264};
  ORVCodecOperation operation{ORVCodecOperationEncode};
  int32_t support{0};  // 0 unknown, 1 unsupported, 2 supported
  ORVCodecProfile profile{};
  uint32_t validated{0};  // bit set of passed checks
  bool hardware{false};
};

using Matrix = std::vector<Capability>;

inline constexpr int32_t support_unknown = 0;
inline constexpr int32_t support_unsupported = 1;
inline constexpr int32_t support_supported = 2;
// All six checks passed.
inline constexpr uint32_t validated_all = 63;

// A capability of one backend for one codec, operation and profile, with a verdict and
// its reason; no device, no checks passed, classed as hardware until shown otherwise.
Capability verdict(std::string backend, ORVVideoCodec codec, ORVCodecOperation operation,
                   const ORVCodecProfile& profile, int32_t support, std::string reason);

// The report names: "h264", "hevc", "av1" (empty for any other value), "encode"/"decode".
std::string_view codec_name(ORVVideoCodec codec);
std::string_view operation_name(ORVCodecOperation operation);

bool same_profile(const ORVCodecProfile& a, const ORVCodecProfile& b);

// Whether a capability's own codec, operation and profile describe something that
// can be probed at all (sizes up to 16384, fps 1..1000, 8 or 10 bits, HDR only at 10).
bool valid_probe_profile(const Capability& capability);

// All of: supported, every check passed, a backend, and a device identity for hardware.
bool proven(const Capability& capability);

// Adds a capability, overwriting an entry with the same device, backend, codec,
// operation and profile in place; otherwise appends it.
void record(Matrix& matrix, Capability capability);

}  // namespace orv::video
