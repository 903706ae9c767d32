#pragma once
// The video profile that the host application asks about, and the codec and
// operation codes of the probe report. Plain C records so the host can share them.
#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ORVCodecProfile {
  uint32_t width;
  uint32_t height;
  uint32_t fps;
  uint32_t bit_depth;
  uint32_t bitrate;
  bool low_latency;
  bool hdr;
  bool chroma444;
} ORVCodecProfile;

// In C++ the enumerations have a fixed underlying type, so a value outside the named
// ones (which a caller may pass and the report must refuse) is still a valid value.
#ifdef __cplusplus
#define ORV_ENUM(name) enum name : int
#else
#define ORV_ENUM(name) enum name
#endif

typedef ORV_ENUM(ORVVideoCodec) {
  ORVVideoCodecH264 = 2,
  ORVVideoCodecHEVC = 3,
  ORVVideoCodecAV1 = 4,
} ORVVideoCodec;

typedef ORV_ENUM(ORVCodecOperation) {
  ORVCodecOperationEncode = 0,
  ORVCodecOperationDecode = 1,
} ORVCodecOperation;

#undef ORV_ENUM

#ifdef __cplusplus
}
#endif
