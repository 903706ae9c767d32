// The demo's keepsakes: one decoded picture as a PNG file and the played sound
// as a WAV file, for a person to look at and listen to.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "test_pictures.h"

namespace orv::demo {

// Writes an I420 picture as a PNG file through GStreamer (appsrc !
// videoconvert ! pngenc ! filesink). Empty on success, else what went wrong.
std::string write_png(const orv::test::Picture& picture, const std::string& path);

// Writes interleaved 16-bit stereo samples at 48 kHz as a PCM WAV file. Empty
// on success, else what went wrong.
std::string write_wav(std::span<const std::int16_t> pcm, const std::string& path);

}  // namespace orv::demo
