#pragma once
// The applier's side of the "ORV-SETUP:" line protocol: unbuffered lines on
// standard output and one confirmation line from standard input.
#include <optional>
#include <string>
#include <string_view>

namespace orv::setup {

// Writes `line` and a line feed to standard output at once (no buffering, so
// the output of the package tools that follows keeps its place). False when
// nobody reads it any more; the applier carries on regardless.
bool write_line(std::string_view line);

// Text from outside (a tool's output line, a system message) made safe to
// print as one line of the protocol: control bytes other than tab become
// "\xNN", and so does the first byte of a text that would itself read as a
// protocol line ("ORV-SETUP:...").
std::string escaped(std::string_view text);

// One line from standard input without its line feed; nothing when the input
// ends or fails before a line feed, or the line is longer than `limit`. Reads
// nothing beyond the line feed.
std::optional<std::string> read_line(std::size_t limit);

// The same from any descriptor.
std::optional<std::string> read_line(int descriptor, std::size_t limit);

} // namespace orv::setup
