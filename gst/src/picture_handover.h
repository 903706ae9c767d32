// Pictures crossing between the host and GStreamer without a copy: the
// host's planes wrapped in a GstBuffer that lets the host's hold go when the
// last memory is freed, and decoded buffers handed to the host as
// orv_gst_picture records kept alive by the frame record's retain/release.
#pragma once

#include <atomic>
#include <cstdint>

#include <gst/gst.h>
#include <gst/video/video.h>

#include "orv/gst_backend.h"

namespace orv::gst {

GstVideoFormat video_format(std::uint32_t format);  // GST_VIDEO_FORMAT_UNKNOWN for an unknown one
const char* format_name(std::uint32_t format);       // "I420", "NV12" or null

// Whether `picture` describes a picture of this layout and size.
bool picture_fits(const orv_gst_picture& picture, std::uint32_t format, std::uint32_t width, std::uint32_t height);

// A read-only buffer over the picture's planes, with a video meta giving
// their strides. `unhold` is called exactly once: when the buffer's last
// memory is freed, or at once when no buffer is made (null result).
GstBuffer* wrap_host_picture(const orv_gst_picture& picture);

// One decoded picture lent to the host: a mapped video frame of GStreamer's
// buffer, with a reference count that the frame records' retain and release
// move (the maker holds the first reference).
class DecodedPicture {
 public:
  // Null when the buffer cannot be mapped as `info` says.
  static DecodedPicture* map(const GstVideoInfo& info, GstBuffer* buffer, std::uint32_t format);
  DecodedPicture(const DecodedPicture&) = delete;
  DecodedPicture& operator=(const DecodedPicture&) = delete;

  // A record for the host: handle = the orv_gst_picture, retain/release on this.
  orv_webrtc_frame frame(std::int64_t timestamp_us, std::uint32_t rtp_timestamp, std::uint32_t epoch);
  static void retain(void* user);
  static void release(void* user);

 private:
  DecodedPicture() = default;
  ~DecodedPicture();

  GstVideoFrame mapped_{};
  orv_gst_picture picture_{};
  std::atomic<std::int32_t> refs_{1};
};

}  // namespace orv::gst
