// The Host's lines about what a Player does with its stream: each input
// packet the Player sends (its length, the stream it came on by its direction
// marker, its bytes in hexadecimal), and when a numbered picture was captured
// on the wall clock, for a Player on the same machine that measures
// glass-to-glass by the numbers it reads from the pictures.
#pragma once

#include <cstdint>
#include <string>

namespace orv::stream {

// "host: input N: 32 bytes, ordered: 0100000005..." (N counts from 1).
std::string input_line(std::uint64_t number, const std::uint8_t* packet, unsigned len);

// "host: picture N captured at T us (wall clock)": `capture_us` is on the
// engine's clock (orv_webrtc_now_us), T on the system's wall clock.
std::string capture_line(std::uint32_t number, std::int64_t capture_us);

}  // namespace orv::stream
