/*
 * Carries pictures in both directions without copying them. On the way in, wrap_host_picture puts
 * the host's planes into GStreamer memories that share one counted hold, and the thread that frees
 * the last of them calls the host back. On the way out, DecodedPicture keeps a decoded buffer
 * mapped until its last reference is released. The wrapping does not test the plane count or the
 * strides itself; it relies on values such as picture_fits accepts.
 */
#include "picture_handover.h"

#include <new>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace orv::gst {

namespace {

// Chroma rows round up, so a height of 1081 gives 541 rows in each later plane.
std::uint32_t plane_rows(std::uint32_t height, std::uint32_t plane) { return plane == 0 ? height : (height + 1) / 2; }

std::uint32_t plane_count(std::uint32_t format) { return format == ORV_GST_FORMAT_I420 ? 3 : 2; }

// The host's hold on one wrapped picture, shared by the buffer's memories.
struct HostHold {
  std::atomic<std::uint32_t> memories{0};
  void* owner = nullptr;
  void (*unhold)(void*) = nullptr;
};

// A buffer's memories travel through GStreamer's queues to the thread that
// frees them; those queues lock with GLib, which the race detector cannot
// see, so the hand-over is declared to it.
void drop_memory(gpointer data) {
  auto* hold = static_cast<HostHold*>(data);
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(hold);
#endif
  // fetch_sub returns the count before the subtraction, so 1 marks the last memory, and only that
  // caller unholds and deletes.
  if (hold->memories.fetch_sub(1) == 1) {
    hold->unhold(hold->owner);
    delete hold;
  }
}

}  // namespace

GstVideoFormat video_format(std::uint32_t format) {
  switch (format) {
    case ORV_GST_FORMAT_I420: return GST_VIDEO_FORMAT_I420;
    case ORV_GST_FORMAT_NV12: return GST_VIDEO_FORMAT_NV12;
    default: return GST_VIDEO_FORMAT_UNKNOWN;
  }
}

const char* format_name(std::uint32_t format) {
  switch (format) {
    case ORV_GST_FORMAT_I420: return "I420";
    case ORV_GST_FORMAT_NV12: return "NV12";
    default: return nullptr;
  }
}

bool picture_fits(const orv_gst_picture& picture, std::uint32_t format, std::uint32_t width, std::uint32_t height) {
  if (picture.format != format || picture.width != width || picture.height != height ||
      picture.planes != plane_count(format)) {
    return false;
  }
  for (std::uint32_t plane = 0; plane < picture.planes; ++plane) {
    // NV12 interleaves both chroma halves, so its second plane needs rows as long as luma; an I420
    // chroma row needs half, rounded up: 1280 wide gives 640. The signed comparison below also
    // refuses negative strides.
    const std::uint32_t row_bytes = plane == 0 || format == ORV_GST_FORMAT_NV12 ? width : (width + 1) / 2;
    if (!picture.data[plane] || picture.stride[plane] < static_cast<std::int32_t>(row_bytes)) return false;
  }
  return true;
}

GstBuffer* wrap_host_picture(const orv_gst_picture& picture) {
  if (!picture.unhold) return nullptr;
  // A plain new would throw past the unhold call below and leave the host's picture held.
  HostHold* hold = new (std::nothrow) HostHold;
  if (!hold) {
    picture.unhold(picture.owner);
    return nullptr;
  }
  hold->owner = picture.owner;
  hold->unhold = picture.unhold;
  std::size_t size[3] = {};
  for (std::uint32_t plane = 0; plane < picture.planes; ++plane) {
    size[plane] = static_cast<std::size_t>(picture.stride[plane]) * plane_rows(picture.height, plane);
  }
  // Planes in order in one block are one memory; otherwise one per plane.
  bool one_block = true;
  for (std::uint32_t plane = 1; plane < picture.planes; ++plane) {
    one_block = one_block && picture.data[plane] >= picture.data[plane - 1] + size[plane - 1];
  }
  GstBuffer* buffer = gst_buffer_new();
  gsize offsets[GST_VIDEO_MAX_PLANES] = {};
  gint strides[GST_VIDEO_MAX_PLANES] = {};
  for (std::uint32_t plane = 0; plane < picture.planes; ++plane) strides[plane] = picture.stride[plane];
  if (one_block) {
    // Spans from the first plane's start to the last plane's end, gaps included. NV12 at 1920x1080
    // with both strides 1920 and no gap: 2073600 + 1036800 = 3110400 bytes, with the second offset
    // at 2073600.
    const std::size_t total = static_cast<std::size_t>(picture.data[picture.planes - 1] - picture.data[0]) +
                              size[picture.planes - 1];
    for (std::uint32_t plane = 0; plane < picture.planes; ++plane) offsets[plane] = picture.data[plane] - picture.data[0];
    hold->memories.store(1);
#if defined(__SANITIZE_THREAD__)
    __tsan_release(hold);
#endif
    gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, picture.data[0], total, 0, total,
                                                            hold, &drop_memory));
  } else {
    // The full count is set before the first memory exists, so the hold cannot reach zero while
    // planes are still being appended.
    hold->memories.store(picture.planes);
#if defined(__SANITIZE_THREAD__)
    __tsan_release(hold);
#endif
    std::size_t offset = 0;
    for (std::uint32_t plane = 0; plane < picture.planes; ++plane) {
      // Offsets count through the buffer's memories laid end to end, not through host addresses,
      // so plane 1 starts at size[0] wherever its data lies.
      offsets[plane] = offset;
      offset += size[plane];
      gst_buffer_append_memory(buffer, gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, picture.data[plane],
                                                              size[plane], 0, size[plane], hold, &drop_memory));
    }
  }
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, video_format(picture.format), picture.width,
                                 picture.height, picture.planes, offsets, strides);
  return buffer;
}

DecodedPicture* DecodedPicture::map(const GstVideoInfo& info, GstBuffer* buffer, std::uint32_t format) {
  if (GST_VIDEO_INFO_FORMAT(&info) != video_format(format)) return nullptr;
  auto* picture = new DecodedPicture;
  if (!gst_video_frame_map(&picture->mapped_, &info, buffer, GST_MAP_READ)) {
    // picture_.width is still 0 here, which tells the destructor that there is no mapping to undo.
    delete picture;
    return nullptr;
  }
  picture->picture_.format = format;
  picture->picture_.width = GST_VIDEO_INFO_WIDTH(&info);
  picture->picture_.height = GST_VIDEO_INFO_HEIGHT(&info);
  picture->picture_.planes = GST_VIDEO_FRAME_N_PLANES(&picture->mapped_);
  for (std::uint32_t plane = 0; plane < picture->picture_.planes && plane < 3; ++plane) {
    picture->picture_.data[plane] = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&picture->mapped_, plane));
    picture->picture_.stride[plane] = GST_VIDEO_FRAME_PLANE_STRIDE(&picture->mapped_, plane);
  }
  return picture;
}

DecodedPicture::~DecodedPicture() {
  if (picture_.width) {
    gst_video_frame_unmap(&mapped_);
  }
}

// Takes no reference of its own: the handle points into this object and is valid only while some
// reference is held.
orv_webrtc_frame DecodedPicture::frame(std::int64_t timestamp_us, std::uint32_t rtp_timestamp, std::uint32_t epoch) {
  orv_webrtc_frame frame{};
  frame.handle = &picture_;
  frame.width = picture_.width;
  frame.height = picture_.height;
  frame.timestamp_us = timestamp_us;
  frame.rtp_timestamp = rtp_timestamp;
  frame.user = this;
  frame.retain = &DecodedPicture::retain;
  frame.release = &DecodedPicture::release;
  frame.epoch = epoch;
  return frame;
}

void DecodedPicture::retain(void* user) { static_cast<DecodedPicture*>(user)->refs_.fetch_add(1); }

void DecodedPicture::release(void* user) {
  auto* picture = static_cast<DecodedPicture*>(user);
  // Acquire-release ordering makes the other holders' use of the planes finish before the last
  // release unmaps them.
  if (picture->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete picture;
}

}  // namespace orv::gst
