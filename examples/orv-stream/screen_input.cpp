#include "screen_input.h"

#include <algorithm>
#include <cstdlib>

namespace orv::stream {
namespace {

// The modifier keys (X keysyms) and their bits in the packet's mask (GDK's).
struct Modifier {
  std::uint32_t mask;
  std::vector<std::uint32_t> keysyms;  // the first is pressed when none is held
};
constexpr std::uint32_t shift_mask = 1u << 0;
const Modifier shift{shift_mask, {0xffe1, 0xffe2}};  // Shift_L, Shift_R
const std::vector<Modifier> others = {
    {1u << 2, {0xffe3, 0xffe4}},                  // Control: Control_L, Control_R
    {1u << 3, {0xffe9, 0xffea, 0xffe7, 0xffe8}},  // Mod1: Alt_L, Alt_R, Meta_L, Meta_R
    {1u << 6 | 1u << 26, {0xffeb, 0xffec}},       // Mod4 or Super: Super_L, Super_R
};

// Shift, Control, Alt, Super, Caps Lock, AltGr and the other ISO modifiers:
// keys the Player sends as themselves, with no modifiers matched around them.
bool is_modifier_key(std::uint32_t keysym) {
  return (keysym >= 0xffe1 && keysym <= 0xffee) || (keysym >= 0xfe01 && keysym <= 0xfe13) || keysym == 0xff7e;
}

// X's wheel buttons: up, down, left, right.
unsigned wheel_button(std::uint16_t axis, std::int32_t steps) {
  if (axis == 0) return steps < 0 ? 4 : 5;
  return steps < 0 ? 6 : 7;
}

}  // namespace

ScreenInput::ScreenInput(std::unique_ptr<XInputInjector> display, std::uint32_t picture_width,
                         std::uint32_t picture_height)
    : display_(std::move(display)), mapping_(picture_width, picture_height, display_->width(), display_->height()) {}

ScreenInput::~ScreenInput() { release_all(); }

void ScreenInput::move_to(const InputEvent& event) {
  const auto point = mapping_.to_screen(event.x, event.y);
  display_->move(point.x, point.y);
}

bool ScreenInput::apply(const InputEvent& event) {
  bool made = true;
  switch (event.kind) {
    case InputEvent::Kind::motion:
      move_to(event);
      break;
    case InputEvent::Kind::press:
      move_to(event);
      if (event.button == 0 || event.button > 255) break;
      match_modifiers(event.modifiers, true);
      if (held_.press_button(event.button)) display_->button(event.button, true);
      break;
    case InputEvent::Kind::release:
      move_to(event);
      if (held_.release_button(event.button)) display_->button(event.button, false);
      break;
    case InputEvent::Kind::wheel: {
      move_to(event);
      const unsigned button = wheel_button(event.button, event.code);
      for (int step = 0, steps = std::min(std::abs(event.code), 20); step < steps; ++step) {
        display_->button(button, true);
        display_->button(button, false);
      }
      break;
    }
    case InputEvent::Kind::key_down:
      made = key_down(static_cast<std::uint32_t>(event.code), event.modifiers);
      break;
    case InputEvent::Kind::key_up:
      key_up(static_cast<std::uint32_t>(event.code));
      break;
  }
  display_->flush();
  return made;
}

bool ScreenInput::key_down(std::uint32_t keysym, std::uint32_t modifiers) {
  const unsigned code = display_->key_for(keysym);
  if (code == 0) return false;
  if (held_.held_key(keysym)) {  // the Player's key repeats
    display_->key(code, true);
    return true;
  }
  if (is_modifier_key(keysym)) {
    held_.press_key(keysym, code);
    display_->key(code, true);
    return true;
  }
  match_modifiers(modifiers, false);
  // The keysym is what the Player typed: when this key gives it only with
  // Shift the other way round from how Shift is held here, Shift is changed
  // for this one press.
  const auto shifts = held_shift_codes();
  const bool shifted = !shifts.empty();
  const bool flip = display_->symbol_of(code, shifted) != keysym && display_->symbol_of(code, !shifted) == keysym;
  const unsigned shift_code = flip && !shifted ? display_->keycode_of(shift.keysyms.front()) : 0;
  if (flip && shifted) {
    for (const auto held : shifts) display_->key(held, false);
  }
  if (shift_code != 0) display_->key(shift_code, true);
  held_.press_key(keysym, code);
  display_->key(code, true);
  if (shift_code != 0) display_->key(shift_code, false);
  if (flip && shifted) {
    for (const auto held : shifts) display_->key(held, true);
  }
  return true;
}

void ScreenInput::key_up(std::uint32_t keysym) {
  if (const auto code = held_.release_key(keysym)) display_->key(*code, false);
}

void ScreenInput::match_modifiers(std::uint32_t modifiers, bool with_shift) {
  auto families = others;
  if (with_shift) families.push_back(shift);
  for (const auto& family : families) {
    const bool wanted = (modifiers & family.mask) != 0;
    if (wanted == held_.holds_any(family.keysyms)) continue;
    if (wanted) {
      const auto keysym = family.keysyms.front();
      if (const unsigned code = display_->keycode_of(keysym); code != 0 && held_.press_key(keysym, code)) {
        display_->key(code, true);
      }
    } else {
      for (const auto keysym : family.keysyms) key_up(keysym);
    }
  }
}

std::vector<unsigned> ScreenInput::held_shift_codes() const {
  std::vector<unsigned> codes;
  for (const auto keysym : shift.keysyms) {
    if (const auto code = held_.held_key(keysym)) codes.push_back(*code);
  }
  return codes;
}

std::size_t ScreenInput::release_all() {
  auto held = held_.take_all();
  for (const auto button : held.buttons) display_->button(button, false);
  for (auto key = held.keys.rbegin(); key != held.keys.rend(); ++key) display_->key(key->second, false);
  display_->flush();
  return held.buttons.size() + held.keys.size();
}

}  // namespace orv::stream
