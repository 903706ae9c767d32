// Downloading and checking release files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "orv/updates/feed.h"

namespace orv::updates {

// Lowercase hexadecimal SHA-256 of a file ("cache_read", "checksum").
std::string digest(const std::filesystem::path& file);

// Checks a package file against a release: a regular file (not a symbolic
// link) of exactly `bytes` bytes with digest `sha256` ("checksum"), whose
// control fields name the host package, the release's version and its
// architecture ("package_identity"). Changes no file.
void verify(const Release& release, const std::filesystem::path& package);

// Downloads url into destination over HTTPS only, no redirects, within the
// size and time limits ("network", "download_size").
void fetch(std::string_view url, const std::filesystem::path& destination, std::uint64_t size_limit,
           std::uint32_t time_limit);

}  // namespace orv::updates
