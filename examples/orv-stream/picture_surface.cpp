/*
 * Converts planar YUV pixels to packed 32-bit RGB in integer arithmetic, writing straight into a
 * cairo image that is reused from call to call while the size stays the same.
 */
#include "picture_surface.h"

#include <algorithm>
#include <cstdint>

namespace orv::stream {
namespace {

std::uint8_t clamp_byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

bool to_surface(const Picture& picture, Surface& surface) {
  const int width = static_cast<int>(picture.width()), height = static_cast<int>(picture.height());
  if (!surface || cairo_image_surface_get_width(surface.get()) != width ||
      cairo_image_surface_get_height(surface.get()) != height) {
    surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    // Cairo reports failure through an error surface, not a null pointer, so the status has to be
    // asked.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
      surface.reset();
      return false;
    }
  }
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may draw stale content.
  cairo_surface_flush(surface.get());
  std::uint8_t* out = cairo_image_surface_get_data(surface.get());
  const int out_stride = cairo_image_surface_get_stride(surface.get());
  // Fixed point (x 256) of the BT.601 studio-range matrix.
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* luma = picture.plane(0) + static_cast<std::size_t>(y) * picture.stride(0);
    // One chroma sample serves a 2x2 block of pixels, hence the halved row and column.
    const std::uint8_t* u_row = picture.plane(1) + static_cast<std::size_t>(y / 2) * picture.stride(1);
    const std::uint8_t* v_row = picture.plane(2) + static_cast<std::size_t>(y / 2) * picture.stride(2);
    auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(y) * out_stride);
    for (int x = 0; x < width; ++x) {
      // White, luma 235 with neutral chroma: 298 * 219 = 65262, plus 128 for rounding, shifted by
      // 8 gives 255. Luma 255 would give 278, so the results are clamped.
      const int c = 298 * (luma[x] - 16);
      const int d = u_row[x / 2] - 128, e = v_row[x / 2] - 128;
      const std::uint32_t r = clamp_byte((c + 409 * e + 128) >> 8);
      const std::uint32_t g = clamp_byte((c - 100 * d - 208 * e + 128) >> 8);
      const std::uint32_t b = clamp_byte((c + 516 * d + 128) >> 8);
      row[x] = r << 16 | g << 8 | b;
    }
  }
  cairo_surface_mark_dirty(surface.get());
  return true;
}

}  // namespace orv::stream
