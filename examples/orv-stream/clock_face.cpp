/*
 * Draws readable figures into a picture by filling rectangles. draw_desktop lays down the numbered
 * pattern first, then writes the time and the counter over it with draw_text, which blanks a box
 * and calls draw_char for each character. The figures and their boxes all end in fill, which does
 * the clipping, so coordinates may lie outside the picture.
 */
#include "clock_face.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace orv::stream {
namespace {

// Segments a..g as bits 0..6: a top, b upper right, c lower right, d bottom,
// e lower left, f upper left, g middle.
constexpr std::uint8_t digit_segments[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};

// Coordinates are in the given plane's own samples, and x1 and y1 are exclusive; planes other than
// 0 have half the width, rounded up.
void fill(Picture& picture, int plane, int x0, int y0, int x1, int y1, std::uint8_t value) {
  const int width = static_cast<int>(plane == 0 ? picture.width() : (picture.width() + 1) / 2);
  const int height = static_cast<int>(picture.plane_height(plane));
  // Clamping both ends turns a box wholly outside into an empty one: x from 700 to 750 on a width
  // of 640 becomes 640 to 640, so nothing is written.
  x0 = std::clamp(x0, 0, width), x1 = std::clamp(x1, 0, width);
  y0 = std::clamp(y0, 0, height), y1 = std::clamp(y1, 0, height);
  for (int y = y0; y < y1; ++y) {
    std::fill_n(picture.plane(plane) + static_cast<std::ptrdiff_t>(y) * picture.stride(plane) + x0,
                std::max(0, x1 - x0), value);
  }
}

void luma(Picture& picture, int x0, int y0, int x1, int y1, std::uint8_t value) {
  fill(picture, 0, x0, y0, x1, y1, value);
}

// A character with no branch here, such as a space, leaves just the background showing.
void draw_char(Picture& picture, int x, int y, int size, char c) {
  const int w = size / 2, t = std::max(1, size / 10), half = size / 2;
  constexpr std::uint8_t white = 235;
  if (c >= '0' && c <= '9') {
    const auto s = digit_segments[c - '0'];
    if (s & 0x01) luma(picture, x, y, x + w, y + t, white);
    if (s & 0x02) luma(picture, x + w - t, y, x + w, y + half, white);
    if (s & 0x04) luma(picture, x + w - t, y + half, x + w, y + size, white);
    if (s & 0x08) luma(picture, x, y + size - t, x + w, y + size, white);
    if (s & 0x10) luma(picture, x, y + half, x + t, y + size, white);
    if (s & 0x20) luma(picture, x, y, x + t, y + half, white);
    // The middle bar straddles the halfway line: with t = 5 it covers 2 rows above and 3 below.
    if (s & 0x40) luma(picture, x, y + half - t / 2, x + w, y + half + (t + 1) / 2, white);
  } else if (c == ':') {
    luma(picture, x + w / 2 - t / 2, y + size / 3 - t / 2, x + w / 2 + t, y + size / 3 + t, white);
    luma(picture, x + w / 2 - t / 2, y + 2 * size / 3 - t / 2, x + w / 2 + t, y + 2 * size / 3 + t, white);
  } else if (c == '.') {
    luma(picture, x + w / 2 - t / 2, y + size - t, x + w / 2 + t, y + size, white);
  } else if (c == '#') {
    luma(picture, x + w / 3, y + t, x + w / 3 + t, y + size - t, white);
    luma(picture, x + 2 * w / 3, y + t, x + 2 * w / 3 + t, y + size - t, white);
    luma(picture, x, y + size / 3, x + w, y + size / 3 + t, white);
    luma(picture, x, y + 2 * size / 3, x + w, y + 2 * size / 3 + t, white);
  }
}

}  // namespace

void draw_text(Picture& picture, int x, int y, int size, const std::string& text) {
  const int advance = size / 2 + std::max(2, size / 5);
  const int pad = std::max(2, size / 6);
  const int x1 = x + static_cast<int>(text.size()) * advance + pad;
  luma(picture, x - pad, y - pad, x1, y + size + pad, 16);
  // These planes have half the resolution, so the start is halved and the end rounded up to cover
  // an odd last column or row.
  for (int plane = 1; plane <= 2; ++plane) fill(picture, plane, (x - pad) / 2, (y - pad) / 2, (x1 + 1) / 2, (y + size + pad + 1) / 2, 128);
  for (std::size_t i = 0; i < text.size(); ++i) draw_char(picture, x + static_cast<int>(i) * advance, y, size, text[i]);
}

void draw_desktop(Picture& picture, std::uint32_t number) {
  const auto width = picture.width(), height = picture.height();
  // The figures sit right of the stamp's quiet zone (10 blocks wide), sized
  // like the stamp's blocks.
  const int block = 16 * static_cast<int>(std::max<std::uint32_t>(1, std::min(width / 320, height / 180)));
  // "HH:MM:SS.cc" is 11 figures of about 0.7 times their height.
  const int room = static_cast<int>(width) - 11 * block - block / 2;
  // At 1920x1080 block is 96 and room 816, so size is min(144, 8160 / 77 = 105) = 105; eleven
  // advances of 73 take 803 pixels and fit.
  const int size = std::max(8, std::min(block + block / 2, room * 10 / (11 * 7)));
  draw_numbered(picture, number);
  draw_text(picture, 11 * block, block, size, time_of_day());
  draw_text(picture, 11 * block, block + 2 * size, size, "#" + std::to_string(number));
}

std::string time_of_day() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same reading as the seconds so that the two agree: 1987 ms gives 987, then 98.
  const auto centis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000 / 10;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%02d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(centis));
  return text;
}

}  // namespace orv::stream
