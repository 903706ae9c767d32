// Numbered pictures for liborv-gst's encoder as they are: the `hold` of an
// orv_gst_encoder_config for records whose handle is a `Picture*`
// (numbered_pictures.h), taking one reference while GStreamer reads the
// planes and letting it go in `unhold`.
#pragma once

#include "orv/gst_backend.h"
#include "orv/media/numbered_pictures.h"

namespace orv::media {

// Describes the I420 planes of `picture` in *out (format, size, planes, data,
// strides); the owner and unhold are left to the caller.
void describe_planes(Picture& picture, orv_gst_picture* out) noexcept;

// 1 held (the picture's I420 planes described in *out); 0 for a null handle.
// Any thread.
int hold_picture(void* user, void* handle, orv_gst_picture* out) noexcept;

}  // namespace orv::media
