// Digits drawn into a picture's luma plane as seven-segment figures: the
// synthetic desktop's clock and frame counter, for a person to read.
#pragma once

#include <cstdint>
#include <string>

#include "stream_pictures.h"

namespace orv::stream {

// Draws `text` (digits, ':', '.', '#', ' ') in white on a black box with its
// top-left corner at (x, y), each character `size` pixels high and size / 2
// wide plus spacing; clipped to the picture; chroma under the box made neutral.
void draw_text(Picture& picture, int x, int y, int size, const std::string& text);

// The synthetic desktop's picture `number`: the numbered test pattern
// (draw_numbered) with the time of day and "#number" drawn right of its stamp.
void draw_desktop(Picture& picture, std::uint32_t number);

// The wall-clock time of day as "HH:MM:SS.cc" (local time).
std::string time_of_day();

}  // namespace orv::stream
