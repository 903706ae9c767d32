// The picture number tag of the media benchmark: stored H.264 access units are
// sent again and again, so the sending side tags each unit with the number of
// the picture it stands for, in an SEI message (user data unregistered) placed
// before the first slice, and the receiving side's decoder reads it back.
// Pure functions on byte buffers; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace orv::test {

inline constexpr std::array<std::uint8_t, 16> tag_uuid{0x6f, 0x72, 0x76, 0x2d, 0x62, 0x65, 0x6e, 0x63,
                                                       0x68, 0x2d, 0x66, 0x72, 0x61, 0x6d, 0x65, 0x21};
// Start code, NAL header (SEI), payload type 5, payload size 20, the uuid, the
// number in four bytes of 7 bits with the top bit set (no zero byte, so no
// emulation prevention), the RBSP stop bit.
inline constexpr std::size_t tag_size = 4 + 1 + 2 + 16 + 4 + 1;

inline void write_tag(std::uint8_t* out, std::uint32_t number) {
  const std::uint8_t head[] = {0, 0, 0, 1, 0x06, 0x05, 20};
  std::memcpy(out, head, sizeof head);
  std::memcpy(out + sizeof head, tag_uuid.data(), tag_uuid.size());
  std::uint8_t* digits = out + sizeof head + tag_uuid.size();
  for (int i = 0; i < 4; ++i) digits[i] = static_cast<std::uint8_t>(0x80 | ((number >> (21 - 7 * i)) & 0x7F));
  digits[4] = 0x80;
}

inline std::optional<std::uint32_t> read_tag(const std::uint8_t* data, std::size_t size) {
  const auto* end = data + size;
  const auto* found = std::search(data, end, tag_uuid.begin(), tag_uuid.end());
  if (end - found < static_cast<std::ptrdiff_t>(tag_uuid.size() + 4)) return std::nullopt;
  std::uint32_t number = 0;
  for (int i = 0; i < 4; ++i) number = number << 7 | (found[tag_uuid.size() + i] & 0x7Fu);
  return number;
}

// Offset of the first slice NAL unit's start code (3 or 4 bytes) in an Annex-B
// access unit; the size when there is none.
inline std::size_t first_slice(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const unsigned type = data[i + 3] & 0x1F;
      if (type == 1 || type == 5) return i > 0 && data[i - 1] == 0 ? i - 1 : i;
    }
  }
  return size;
}

// Writes `unit` with the tag for `number` before its first slice to `out`
// (room for size + tag_size bytes); returns size + tag_size.
inline std::size_t write_tagged(const std::uint8_t* unit, std::size_t size, std::uint32_t number, std::uint8_t* out) {
  const std::size_t at = first_slice(unit, size);
  std::memcpy(out, unit, at);
  write_tag(out + at, number);
  std::memcpy(out + at + tag_size, unit + at, size - at);
  return size + tag_size;
}

}  // namespace orv::test
