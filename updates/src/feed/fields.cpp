// The key/value text format of feeds and state records, in both directions.
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"

namespace orv::updates {
namespace {

bool control_byte(unsigned char byte) { return byte < 32 || byte == 127; }

}  // namespace

// For example, "a<TAB>1<CR><LF><LF>b<TAB>" gives a = "1" and b = "": blank lines are skipped, one
// carriage return is dropped and a value may be empty. A second tab on a line is refused, being a
// control byte in the value.
std::map<std::string, std::string> fields(std::string_view text) {
  if (text.size() > metadata_limit) throw Failure("metadata_size");
  std::map<std::string, std::string> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) throw Failure("metadata_format");
    const std::string_view value = line.substr(tab + 1);
    for (const char byte : value) {
      // Without the cast, UTF-8 bytes could be negative as plain char and pass for control bytes.
      if (control_byte(static_cast<unsigned char>(byte))) throw Failure("metadata_format");
    }
    if (!entries.emplace(std::string(line.substr(0, tab)), std::string(value)).second) {
      throw Failure("metadata_duplicate");
    }
  }
  return entries;
}

std::string encode(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [key, value] : entries) {
    text += key;
    text += '\t';
    text += value;
    text += '\n';
  }
  return text;
}

}  // namespace orv::updates
