// What an X server holds of its pointer and keyboard, asked with Xlib
// (XQueryPointer, XQueryKeymap) apart from any program that made the input;
// kept apart from GoogleTest (Xlib's macros clash with it).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv::test {

struct XInputState {
  int pointer_x = 0, pointer_y = 0;  // on the root window
  std::vector<unsigned> buttons;     // held buttons, 1 to 5
  std::vector<unsigned> keys;        // held key codes
  std::vector<std::string> key_names;  // their keysyms' names, for messages
};

// Makes an X request that fails (a window that went away with its program)
// fail only that request instead of ending this process, as Xlib's own
// handler would.
void tolerate_x_errors();

// Puts `keysym` (with Shift: `shifted`) on a key of `display_name`'s keyboard
// map that gives nothing yet, as a keyboard layout with that letter would;
// false when there is no such key.
bool add_key(const std::string& display_name, const std::string& keysym, const std::string& shifted);

// Nothing when the display cannot be opened.
std::optional<XInputState> x_input_state(const std::string& display_name);

}  // namespace orv::test
