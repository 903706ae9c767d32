// The Player's input made on the Host's X display: pointer motion, buttons and
// the wheel at the point of the grabbed screen under the Player's picture
// pixel, keys by their keysym on this display's keyboard map with the Player's
// modifiers (Shift, Control, Alt, Super) held as its packet says. Every key
// and button it pressed is remembered until released, and `release_all` (also
// run by the destructor) lets go of whatever is still held.
//
// Threads: none of its own; one thread at a time (its owner's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "input_packet.h"
#include "pressed_inputs.h"
#include "screen_mapping.h"
#include "x_input_injector.h"

namespace orv::stream {

class ScreenInput {
 public:
  ScreenInput(std::unique_ptr<XInputInjector> display, std::uint32_t picture_width, std::uint32_t picture_height);
  ScreenInput(const ScreenInput&) = delete;
  ScreenInput& operator=(const ScreenInput&) = delete;
  ~ScreenInput();  // releases everything held

  // False when the event could not be made here (a keysym this keyboard
  // map has no key for).
  bool apply(const InputEvent& event);
  // Lets go of every held key and button; how many there were.
  std::size_t release_all();

 private:
  void move_to(const InputEvent& event);
  bool key_down(std::uint32_t keysym, std::uint32_t modifiers);
  void key_up(std::uint32_t keysym);
  // Presses or lets go of the modifier keys so that those held match the
  // packet's mask (Shift too when `with_shift`).
  void match_modifiers(std::uint32_t modifiers, bool with_shift);
  // The key codes of the Shift keys held.
  std::vector<unsigned> held_shift_codes() const;

  std::unique_ptr<XInputInjector> display_;
  ScreenMapping mapping_;
  PressedInputs held_;  // keysym -> the key code pressed for it
};

}  // namespace orv::stream
