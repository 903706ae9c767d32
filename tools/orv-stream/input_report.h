// The Host's line for each input packet the Player sends: its length, the
// stream it came on (by its direction marker) and its bytes in hexadecimal,
// for a person watching and for tests that decode the Player's packets.
#pragma once

#include <cstdint>
#include <string>

namespace orv::stream {

// "host: input N: 32 bytes, ordered: 0100000005..." (N counts from 1).
std::string input_line(std::uint64_t number, const std::uint8_t* packet, unsigned len);

}  // namespace orv::stream
