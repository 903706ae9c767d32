// orv-stream's input packet: one mouse or keyboard event from the Player's
// window, 40 bytes, little-endian, laid out around the engine's direction
// marker at offset 4:
//
//   0  4  "ORVi"
//   4  1  direction marker: 3 Player -> Host on "input", 4 Host -> Player on
//         "input", 5 either way on "input-ordered"
//   5  1  kind (Kind below)
//   6  2  button (1 left, 2 middle, 3 right, ...); wheel: 0 vertical, 1 horizontal
//   8  8  sequence number, from 1, chosen by the Player
//  16  8  the Player's send time, µs of orv_webrtc_now_us
//  24  4  x, pixels of the Host's picture (signed)
//  28  4  y
//  32  4  key: the X keysym; wheel: the steps, down or right positive
//  36  4  modifier mask (GDK's)
//
// The Host returns every packet it takes unchanged but for the marker (4), so
// the Player learns the round trip from its own send time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orv::stream {

struct InputEvent {
  enum class Kind : std::uint8_t { motion = 1, press = 2, release = 3, wheel = 4, key_down = 5, key_up = 6 };
  static constexpr std::size_t size = 40;
  static constexpr std::uint8_t to_host = 3, to_player = 4, ordered = 5;

  Kind kind = Kind::motion;
  std::uint8_t marker = to_host;
  std::uint16_t button = 0;
  std::uint64_t sequence = 0;
  std::int64_t sent_us = 0;
  std::int32_t x = 0, y = 0;
  std::int32_t code = 0;  // keysym or wheel steps
  std::uint32_t modifiers = 0;

  std::array<std::uint8_t, size> encode() const;
  // Nothing when the bytes are not such a packet (length, magic or kind).
  static std::optional<InputEvent> decode(const void* data, std::size_t len);
  // For people: "button 1 press at 320,180", "key down 0x61 'a' at ...".
  std::string describe() const;
};

}  // namespace orv::stream
