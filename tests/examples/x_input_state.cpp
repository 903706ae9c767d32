/*
 * Asks an X server for its pointer and keyboard state, and can give symbols to an unused key.
 * add_key and x_input_state each open their own connection to the named display and close it
 * before returning, so they share nothing between calls. The error handler is different: once
 * installed, it holds for the whole process.
 */
#include "x_input_state.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace orv::test {

void tolerate_x_errors() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

bool add_key(const std::string& display_name, const std::string& keysym, const std::string& shifted) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return false;
  int low = 0, high = 0, per_key = 0;
  XDisplayKeycodes(display, &low, &high);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per_key);
  int spare = 0;
  // Takes the first key code whose per_key symbols are all NoSymbol. spare stays 0 when there is
  // none, which cannot be mistaken for a key because X key codes start at 8.
  for (int code = low; map != nullptr && code <= high && spare == 0; ++code) {
    bool empty = true;
    for (int i = 0; i < per_key; ++i) empty = empty && map[(code - low) * per_key + i] == NoSymbol;
    if (empty) spare = code;
  }
  if (map != nullptr) XFree(map);
  KeySym symbols[2] = {XStringToKeysym(keysym.c_str()), XStringToKeysym(shifted.c_str())};
  const bool made = spare != 0 && symbols[0] != NoSymbol && symbols[1] != NoSymbol;
  if (made) XChangeKeyboardMapping(display, spare, 2, symbols, 1);
  // Waits until the server has handled the change, so the key is in place on return.
  XSync(display, False);
  XCloseDisplay(display);
  return made;
}

std::optional<XInputState> x_input_state(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  XInputState state;
  Window root = 0, child = 0;
  int window_x = 0, window_y = 0;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &state.pointer_x, &state.pointer_y, &window_x,
                &window_y, &mask);
  const unsigned button_masks[] = {Button1Mask, Button2Mask, Button3Mask, Button4Mask, Button5Mask};
  for (unsigned button = 1; button <= 5; ++button) {
    if (mask & button_masks[button - 1]) state.buttons.push_back(button);
  }
  char keymap[32] = {};
  XQueryKeymap(display, keymap);
  for (unsigned code = 0; code < 256; ++code) {
    // One bit per key code, lowest bit first: code 38 is bit 6 of byte 4.
    if ((static_cast<unsigned char>(keymap[code / 8]) >> (code % 8)) & 1) {
      state.keys.push_back(code);
      const char* name = XKeysymToString(XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0));
      state.key_names.push_back(name != nullptr ? name : "key code " + std::to_string(code));
    }
  }
  XCloseDisplay(display);
  return state;
}

}  // namespace orv::test
