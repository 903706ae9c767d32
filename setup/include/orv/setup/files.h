#pragma once
// Bounded whole-file reads.
#include <cstddef>
#include <filesystem>
#include <string>

namespace orv::setup {

// The file's bytes, read in blocks of 4,096; a file that cannot be opened
// reads as empty. Fails with "file_size" as soon as more than `limit` bytes
// have been read.
std::string read(const std::filesystem::path& path, std::size_t limit);

// Trailing carriage returns and line feeds removed.
std::string trim_line_end(std::string text);

} // namespace orv::setup
