/*
 * Converts an input event to and from its fixed 40-byte form, and to text for people. Encoding and
 * decoding repeat the same offsets, so a field moved in one must be moved in the other. Bytes are
 * placed by shifting, which keeps the format the same whatever the machine's own byte order.
 */
#include "input_packet.h"

#include <cstdio>
#include <cstring>

namespace orv::stream {
namespace {

constexpr char magic[4] = {'O', 'R', 'V', 'i'};

template <typename T>
void put(std::uint8_t* at, T value) {
  // A negative value is sign-extended to 64 bits and then cut to T's size: an int32 of -2 is
  // written as FE FF FF FF.
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i, bits >>= 8) at[i] = static_cast<std::uint8_t>(bits & 0xFF);
}

template <typename T>
T get(const std::uint8_t* at) {
  std::uint64_t bits = 0;
  // Starts at the last, most significant byte. The index is tested before it is decremented, so
  // the unsigned counter is never used below 0. For the bytes 2C 01, bits goes from 0x01 to
  // 0x012C, which is 300.
  for (std::size_t i = sizeof(T); i-- > 0;) bits = bits << 8 | at[i];
  return static_cast<T>(bits);
}

}  // namespace

std::array<std::uint8_t, InputEvent::size> InputEvent::encode() const {
  std::array<std::uint8_t, size> bytes{};
  std::memcpy(bytes.data(), magic, 4);
  bytes[4] = marker;
  bytes[5] = static_cast<std::uint8_t>(kind);
  put(bytes.data() + 6, button);
  put(bytes.data() + 8, sequence);
  put(bytes.data() + 16, sent_us);
  put(bytes.data() + 24, x);
  put(bytes.data() + 28, y);
  put(bytes.data() + 32, code);
  put(bytes.data() + 36, modifiers);
  return bytes;
}

std::optional<InputEvent> InputEvent::decode(const void* data, std::size_t len) {
  // The exact length is required, which keeps the fixed offsets below inside the buffer.
  if (data == nullptr || len != size) return std::nullopt;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The kind is checked before the cast, so the enum holds one of its named values. A new kind
  // needs this upper bound raised too.
  if (std::memcmp(bytes, magic, 4) != 0 || bytes[5] < 1 || bytes[5] > 6) return std::nullopt;
  InputEvent event;
  event.marker = bytes[4];
  event.kind = static_cast<Kind>(bytes[5]);
  event.button = get<std::uint16_t>(bytes + 6);
  event.sequence = get<std::uint64_t>(bytes + 8);
  event.sent_us = get<std::int64_t>(bytes + 16);
  event.x = get<std::int32_t>(bytes + 24);
  event.y = get<std::int32_t>(bytes + 28);
  event.code = get<std::int32_t>(bytes + 32);
  event.modifiers = get<std::uint32_t>(bytes + 36);
  return event;
}

std::string InputEvent::describe() const {
  char text[96];
  const auto at = " at " + std::to_string(x) + "," + std::to_string(y);
  switch (kind) {
    case Kind::motion:
      return "motion" + at;
    case Kind::press:
    case Kind::release:
      return "button " + std::to_string(button) + (kind == Kind::press ? " press" : " release") + at;
    case Kind::wheel:
      return "wheel " + std::to_string(code) + at;
    case Kind::key_down:
    case Kind::key_up:
      // Keysyms in this range equal printable ASCII, so 0x61 also shows 'a'. Others, such as
      // 0xFF0D, do not fit a char and are given in hex alone.
      if (code >= 0x20 && code < 0x7F) {
        std::snprintf(text, sizeof text, "key %s 0x%x '%c'", kind == Kind::key_down ? "down" : "up",
                      static_cast<unsigned>(code), static_cast<char>(code));
      } else {
        std::snprintf(text, sizeof text, "key %s 0x%x", kind == Kind::key_down ? "down" : "up",
                      static_cast<unsigned>(code));
      }
      return text + at;
  }
  return "unknown";
}

}  // namespace orv::stream
