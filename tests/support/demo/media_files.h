// The demo's keepsakes: one decoded picture as a PNG file and the played sound
// as a WAV file, for a person to look at and listen to.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "orv/media/png_file.h"
#include "test_pictures.h"

namespace orv::demo {

// Writes an I420 picture as a PNG file (liborv-sample-media's).
using media::write_png;

// Writes interleaved 16-bit stereo samples at 48 kHz as a PCM WAV file. Empty
// on success, else what went wrong.
std::string write_wav(std::span<const std::int16_t> pcm, const std::string& path);

}  // namespace orv::demo
