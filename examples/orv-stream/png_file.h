// The Player's snapshots: one picture as a PNG file.
#pragma once

#include <string>

#include "stream_pictures.h"

namespace orv::stream {

// Writes an I420 picture as a PNG file through GStreamer (appsrc !
// videoconvert ! pngenc ! filesink). Empty on success, else what went wrong.
std::string write_png(const Picture& picture, const std::string& path);

}  // namespace orv::stream
