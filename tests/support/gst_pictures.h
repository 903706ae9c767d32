// Decoded or grabbed GStreamer frames into pooled test pictures.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include "test_pictures.h"

namespace orv::test {

// Copies the I420 frame that `info` describes from `buffer` into a picture of
// `pool`; empty when its format or size is not the pool's, or it cannot be
// mapped.
PictureRef copy_i420(const GstVideoInfo& info, GstBuffer* buffer, PicturePool& pool);

}  // namespace orv::test
