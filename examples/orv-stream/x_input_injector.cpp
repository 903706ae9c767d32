#include "x_input_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>

namespace orv::stream {
namespace {

// A request the server refuses (a key code or button it does not have) is
// dropped instead of ending the process, as Xlib's own handler would.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<XInputInjector> XInputInjector::open(const std::string& display_name, std::string& problem) {
  static std::once_flag handler;
  std::call_once(handler, [] { XSetErrorHandler(ignore_error); });
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) {
    problem = "cannot open the X display " + display_name + " for input";
    return nullptr;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(display);
    problem = "the X display " + display_name + " has no XTest extension: its input cannot be made";
    return nullptr;
  }
  return std::unique_ptr<XInputInjector>(new XInputInjector(display));
}

XInputInjector::XInputInjector(Display* display) : display_(display) {
  const int screen = DefaultScreen(display_);
  width_ = static_cast<std::uint32_t>(DisplayWidth(display_, screen));
  height_ = static_cast<std::uint32_t>(DisplayHeight(display_, screen));
}

XInputInjector::~XInputInjector() { XCloseDisplay(display_); }

void XInputInjector::move(std::int32_t x, std::int32_t y) {
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
}

void XInputInjector::button(unsigned button, bool down) {
  XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
}

void XInputInjector::key(unsigned keycode, bool down) {
  XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
}

unsigned XInputInjector::keycode_of(std::uint32_t keysym) const {
  if (keysym == 0) return 0;
  return XKeysymToKeycode(display_, static_cast<KeySym>(keysym));
}

std::uint32_t XInputInjector::symbol_of(unsigned keycode, bool shifted) const {
  const auto code = static_cast<KeyCode>(keycode);
  KeySym symbol = shifted ? XkbKeycodeToKeysym(display_, code, 0, 1) : NoSymbol;
  if (symbol == NoSymbol) symbol = XkbKeycodeToKeysym(display_, code, 0, 0);
  return static_cast<std::uint32_t>(symbol);
}

void XInputInjector::flush() { XFlush(display_); }

}  // namespace orv::stream
