// The keys and buttons one side holds pressed, so that every one of them can
// be let go when input must stop: the session ends, input is released, the
// window loses the focus. A key is remembered under the name it was pressed
// by, with what was pressed for it (the Host: the X key code it pressed for a
// keysym; the Player: the keysym it sent for a key of its keyboard), so that
// its release lets go of the same thing even when the name's meaning changed
// in between (Shift let go first).
//
// Threads: none of its own; its owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace orv::stream {

class PressedInputs {
 public:
  // False (and nothing changes) when `key` is already held.
  bool press_key(std::uint32_t key, std::uint32_t pressed);
  // What was pressed for `key`; nothing when it is not held.
  std::optional<std::uint32_t> release_key(std::uint32_t key);
  // What was pressed for `key` while it is held.
  std::optional<std::uint32_t> held_key(std::uint32_t key) const;
  // Whether any of `keys` is held.
  bool holds_any(const std::vector<std::uint32_t>& keys) const;

  // False when the button is already (press) or not (release) held.
  bool press_button(std::uint16_t button) { return buttons_.insert(button).second; }
  bool release_button(std::uint16_t button) { return buttons_.erase(button) == 1; }

  struct Held {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;  // key, what was pressed for it; in press order
    std::vector<std::uint16_t> buttons;
  };
  // Everything held, forgotten here: the caller lets it go.
  Held take_all();
  bool empty() const { return keys_.empty() && buttons_.empty(); }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> keys_;  // in press order (few at a time)
  std::set<std::uint16_t> buttons_;
};

}  // namespace orv::stream
