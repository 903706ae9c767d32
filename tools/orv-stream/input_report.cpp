#include "input_report.h"

namespace orv::stream {

std::string input_line(std::uint64_t number, const std::uint8_t* packet, unsigned len) {
  static constexpr char hex[] = "0123456789abcdef";
  // The engine delivers only packets of 32 to 1,200 bytes with a valid marker.
  std::string line = "host: input " + std::to_string(number) + ": " + std::to_string(len) + " bytes, " +
                     (len > 4 && packet[4] == 5 ? "ordered" : "unordered") + ": ";
  for (unsigned i = 0; i < len; ++i) {
    line += hex[packet[i] >> 4];
    line += hex[packet[i] & 15];
  }
  return line;
}

}  // namespace orv::stream
