// The Host's line saying when a numbered picture was captured, on the wall
// clock, for a Player on the same machine (the browser Player) that measures
// glass-to-glass by the numbers it reads from the pictures it presents.
#pragma once

#include <cstdint>
#include <string>

namespace orv::stream {

// "host: picture N captured at T us (wall clock)": `capture_us` is on the
// engine's clock (orv_webrtc_now_us), T on the system's wall clock.
std::string capture_line(std::uint32_t number, std::int64_t capture_us);

}  // namespace orv::stream
