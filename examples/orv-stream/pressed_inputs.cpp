/*
 * Holds the pressed keys as a short list of pairs searched from the front, and the buttons as a
 * set. A press stores the value that the matching release hands back, and take_all moves both
 * collections out together, leaving nothing held.
 */
#include "pressed_inputs.h"

#include <algorithm>

namespace orv::stream {

bool PressedInputs::press_key(std::uint32_t key, std::uint32_t pressed) {
  if (held_key(key)) return false;
  keys_.emplace_back(key, pressed);
  return true;
}

std::optional<std::uint32_t> PressedInputs::release_key(std::uint32_t key) {
  const auto found = std::find_if(keys_.begin(), keys_.end(), [key](const auto& held) { return held.first == key; });
  if (found == keys_.end()) return std::nullopt;
  const auto pressed = found->second;
  // Erasing shifts later entries down, so the list stays in press order; the value was copied
  // first because this invalidates found.
  keys_.erase(found);
  return pressed;
}

std::optional<std::uint32_t> PressedInputs::held_key(std::uint32_t key) const {
  const auto found = std::find_if(keys_.begin(), keys_.end(), [key](const auto& held) { return held.first == key; });
  if (found == keys_.end()) return std::nullopt;
  return found->second;
}

bool PressedInputs::holds_any(const std::vector<std::uint32_t>& keys) const {
  return std::any_of(keys.begin(), keys.end(), [this](std::uint32_t key) { return held_key(key).has_value(); });
}

PressedInputs::Held PressedInputs::take_all() {
  Held held{std::move(keys_), {buttons_.begin(), buttons_.end()}};
  keys_.clear();
  buttons_.clear();
  return held;
}

}  // namespace orv::stream
