/*
 * Turns a capture time on the engine's clock into wall-clock time by subtracting the picture's
 * age, engine now minus `capture_us`, from the system clock's present reading.
 */
#include "capture_report.h"

#include <chrono>

#include "orv_webrtc.h"

namespace orv::stream {

std::string capture_line(std::uint32_t number, std::int64_t capture_us) {
  const auto wall_us = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count() -
                       (orv_webrtc_now_us() - capture_us);
  return "host: picture " + std::to_string(number) + " captured at " + std::to_string(wall_us) + " us (wall clock)";
}

}  // namespace orv::stream
