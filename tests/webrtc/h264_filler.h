// H.264 filler data, to pad a stored unit up to a chosen size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv::test {

// Filler data of `size` bytes (at least filler_overhead): start code, NAL
// header of type 12, 0xFF bytes, the RBSP stop bit.
inline constexpr std::size_t filler_overhead = 6;
inline void write_filler(std::uint8_t* out, std::size_t size) {
  const std::uint8_t head[] = {0, 0, 0, 1, 0x0C};
  std::memcpy(out, head, sizeof head);
  std::memset(out + sizeof head, 0xFF, size - sizeof head - 1);
  out[size - 1] = 0x80;
}

}  // namespace orv::test
