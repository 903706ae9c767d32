// One picture as a PNG file (a Player's snapshots, the demo's keepsake).
#pragma once

#include <string>

#include "orv/media/numbered_pictures.h"

namespace orv::media {

// Writes an I420 picture as a PNG file through GStreamer (appsrc !
// videoconvert ! pngenc ! filesink; gst_init first, once per process). Empty
// on success, else what went wrong.
std::string write_png(const Picture& picture, const std::string& path);

}  // namespace orv::media
