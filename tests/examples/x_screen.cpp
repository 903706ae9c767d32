/*
 * Reads a window's pixels as packed RGB and fills a root window with one colour. Both functions
 * open a connection of their own and close it before returning. grab_window passes each pixel
 * through channel three times, once per colour mask of the image.
 */
#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orv::test {
namespace {

// The bits of `pixel` under `mask`, as a byte.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // A zero mask has no set bit for the loop below to stop at. With mask 0xff00, pixel 0x123456 is
  // shifted by 8 and gives 0x34.
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  return static_cast<std::uint8_t>((pixel & mask) >> shift);
}

}  // namespace

Rgb grab_window(const std::string& display_name, unsigned long id) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return {};
  Rgb rgb;
  XWindowAttributes attributes;
  // XGetImage on a window that is not viewable raises an X error, so the map state is asked first.
  if (XGetWindowAttributes(display, id, &attributes) != 0 && attributes.map_state == IsViewable) {
    XImage* image = XGetImage(display, id, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image != nullptr) {
      rgb.width = static_cast<std::uint32_t>(attributes.width);
      rgb.height = static_cast<std::uint32_t>(attributes.height);
      rgb.pixels.resize(3 * static_cast<std::size_t>(rgb.width) * rgb.height);
      for (std::uint32_t y = 0; y < rgb.height; ++y) {
        for (std::uint32_t x = 0; x < rgb.width; ++x) {
          const unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
          // In a window 100 wide, pixel (2, 1) starts at byte 3 * 102 = 306.
          auto* out = &rgb.pixels[3 * (static_cast<std::size_t>(y) * rgb.width + x)];
          out[0] = channel(pixel, image->red_mask);
          out[1] = channel(pixel, image->green_mask);
          out[2] = channel(pixel, image->blue_mask);
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return rgb;
}

bool paint_root(const std::string& display_name, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, static_cast<unsigned long>(r) << 16 | static_cast<unsigned long>(g) << 8 | b);
  // A new background does not show until the window is cleared.
  XClearWindow(display, root);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace orv::test
