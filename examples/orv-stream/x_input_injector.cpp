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
    problem = "the X display " + display_name +
              " has no XTest extension, so the Player's input cannot be made there (--view-only streams it without)";
    return nullptr;
  }
  return std::unique_ptr<XInputInjector>(new XInputInjector(display));
}

XInputInjector::XInputInjector(Display* display) : display_(display) {
  const int screen = DefaultScreen(display_);
  width_ = static_cast<std::uint32_t>(DisplayWidth(display_, screen));
  height_ = static_cast<std::uint32_t>(DisplayHeight(display_, screen));
  // The spare keys: those of the map that give no keysym at all.
  int low = 0, high = 0, per_key = 0;
  XDisplayKeycodes(display_, &low, &high);
  KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(low), high - low + 1, &per_key);
  if (map == nullptr) return;
  for (int code = low; code <= high && spares_.size() < 8; ++code) {
    const KeySym* symbols = map + static_cast<std::ptrdiff_t>(code - low) * per_key;
    bool empty = true;
    for (int i = 0; i < per_key; ++i) empty = empty && symbols[i] == NoSymbol;
    if (empty) spares_.emplace_back(static_cast<unsigned>(code), 0);
  }
  XFree(map);
}

XInputInjector::~XInputInjector() {
  for (const auto& [code, keysym] : spares_) {
    if (keysym == 0) continue;
    KeySym nothing = NoSymbol;
    XChangeKeyboardMapping(display_, static_cast<int>(code), 1, &nothing, 1);
  }
  XCloseDisplay(display_);
}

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

unsigned XInputInjector::key_for(std::uint32_t keysym) {
  if (const unsigned code = keycode_of(keysym); code != 0 || keysym == 0 || spares_.empty()) return code;
  auto& [code, lent] = spares_[next_spare_++ % spares_.size()];
  KeySym symbols[2] = {static_cast<KeySym>(keysym), static_cast<KeySym>(keysym)};
  XChangeKeyboardMapping(display_, static_cast<int>(code), 2, symbols, 1);
  // The server's new map reaches this connection's look-ups only through its
  // MappingNotify; XSync and XRefreshKeyboardMapping make sure it is in.
  XSync(display_, False);
  XMappingEvent changed{};
  changed.type = MappingNotify;
  changed.display = display_;
  changed.request = MappingKeyboard;
  changed.first_keycode = static_cast<int>(code);
  changed.count = 1;
  XRefreshKeyboardMapping(&changed);
  // Nothing else reads this connection's events: the server's notices of
  // the change are dropped here.
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
  }
  lent = keysym;
  return code;
}

std::uint32_t XInputInjector::symbol_of(unsigned keycode, bool shifted) const {
  const auto code = static_cast<KeyCode>(keycode);
  KeySym symbol = shifted ? XkbKeycodeToKeysym(display_, code, 0, 1) : NoSymbol;
  if (symbol == NoSymbol) symbol = XkbKeycodeToKeysym(display_, code, 0, 0);
  return static_cast<std::uint32_t>(symbol);
}

void XInputInjector::flush() { XFlush(display_); }

}  // namespace orv::stream
