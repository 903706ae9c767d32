// A decoded I420 picture as a cairo image (RGB24, BT.601 studio range), for
// the Player's window.
#pragma once

#include <cairo.h>

#include <memory>

#include "stream_pictures.h"

namespace orv::stream {

struct SurfaceRelease {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// Converts `picture` into `surface`, made anew when it is missing or of
// another size. False when cairo could not make one.
bool to_surface(const Picture& picture, Surface& surface);

}  // namespace orv::stream
