#pragma once
// The applier's side of the "ORV-SETUP:" line protocol: unbuffered lines on
// standard output and one confirmation line from standard input.
#include <optional>
#include <string>
#include <string_view>

namespace orv::setup {

// Writes `line` and a line feed to standard output at once (no buffering, so
// the output of the package tools that follows keeps its place).
void write_line(std::string_view line);

// One line from standard input without its line feed; nothing when the input
// ends or fails before a line feed, or the line is longer than `limit`. Reads
// nothing beyond the line feed.
std::optional<std::string> read_line(std::size_t limit);

// The same from any descriptor.
std::optional<std::string> read_line(int descriptor, std::size_t limit);

} // namespace orv::setup
