/*
 * Lends a picture's planes without copying: hold_picture takes a reference and fills in pointers
 * to the pixels, and let_go drops that reference.
 */
#include "orv/media/picture_hold.h"

namespace orv::media {
namespace {

void let_go(void* picture) { static_cast<Picture*>(picture)->release(); }

}  // namespace

void describe_planes(Picture& picture, orv_gst_picture* out) noexcept {
  out->format = ORV_GST_FORMAT_I420;
  out->width = picture.width();
  out->height = picture.height();
  out->planes = 3;
  for (int plane = 0; plane < 3; ++plane) {
    out->data[plane] = picture.plane(plane);
    out->stride[plane] = picture.stride(plane);
  }
}

int hold_picture(void*, void* handle, orv_gst_picture* out) noexcept {
  auto* picture = static_cast<Picture*>(handle);
  if (!picture) return 0;
  // Taken before the pointers are handed out, since they are valid only while the picture lives.
  picture->add_ref();
  describe_planes(*picture, out);
  out->owner = picture;
  out->unhold = &let_go;
  return 1;
}

}  // namespace orv::media
