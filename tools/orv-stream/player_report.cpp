/*
 * Formats two of the Host's report lines, one showing an input packet in hexadecimal and one
 * giving a picture's capture time on the wall clock.
 */
#include "player_report.h"

#include <chrono>

#include "orv_webrtc.h"

namespace orv::stream {

std::string input_line(std::uint64_t number, const std::uint8_t* packet, unsigned len) {
  static constexpr char hex[] = "0123456789abcdef";
  // The engine delivers only packets of 32 to 1,200 bytes with a valid marker.
  std::string line = "host: input " + std::to_string(number) + ": " + std::to_string(len) + " bytes, " +
                     (len > 4 && packet[4] == 5 ? "ordered" : "unordered") + ": ";
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0x2f is written as "2f".
    line += hex[packet[i] >> 4];
    line += hex[packet[i] & 15];
  }
  return line;
}

// Takes the picture's age on the engine's clock from the present wall time: captured at 4,990,000
// and now 5,000,000 gives 10,000 us before now.
std::string capture_line(std::uint32_t number, std::int64_t capture_us) {
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() -
                       (orv_webrtc_now_us() - capture_us);
  return "host: picture " + std::to_string(number) + " captured at " + std::to_string(wall_us) + " us (wall clock)";
}

}  // namespace orv::stream
