// The X server side of the orv-stream tests, kept apart from GoogleTest (Xlib's
// macros clash with it): what a window shows, read with XGetImage, and a root
// window painted one colour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::test {

// RGB pixels, 3 bytes each, row after row.
struct Rgb {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &pixels[3 * (static_cast<std::size_t>(y) * width + x)];
  }
};

// What the X server `display_name` shows of window `id`; empty when it cannot
// be read.
Rgb grab_window(const std::string& display_name, unsigned long id);

// Paints the root window of `display_name` one solid colour (it stays after
// the connection closes when the server runs with -noreset).
bool paint_root(const std::string& display_name, std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace orv::test
