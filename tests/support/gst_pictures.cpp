/*
 * Copies a mapped I420 GStreamer frame plane by plane into a picture from a pool, after checking
 * that format and size match.
 */
#include "gst_pictures.h"

#include <cstring>

namespace orv::test {

PictureRef copy_i420(const GstVideoInfo& info, GstBuffer* buffer, PicturePool& pool) {
  if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420 ||
      static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)) != pool.width() ||
      static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)) != pool.height()) {
    return {};
  }
  GstVideoFrame frame;
  // Mapping comes before `acquire`, so a buffer that cannot be mapped takes no picture from the
  // pool.
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return {};
  PictureRef picture = pool.acquire();
  for (int plane = 0; plane < 3; ++plane) {
    const auto* from = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    // The stride is taken from the mapped frame, since metadata on the buffer can override the
    // layout in `info`.
    const int from_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    const std::size_t row_bytes = plane == 0 ? picture->width() : (picture->width() + 1) / 2;
    for (std::uint32_t row = 0; row < picture->plane_height(plane); ++row) {
      std::memcpy(picture->plane(plane) + static_cast<std::size_t>(row) * picture->stride(plane),
                  from + static_cast<std::size_t>(row) * from_stride, row_bytes);
    }
  }
  gst_video_frame_unmap(&frame);
  return picture;
}

}  // namespace orv::test
