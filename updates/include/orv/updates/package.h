// Downloading and checking release files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "orv/updates/feed.h"

namespace orv::updates {

// Lowercase hexadecimal SHA-256 of a file ("cache_read", "checksum"). The
// descriptor form reads from the start of the file without moving its offset.
std::string digest(const std::filesystem::path& file);
std::string digest(int file);

// Checks a package file against a release: a regular file of exactly `bytes`
// bytes with digest `sha256` ("checksum"), whose control fields name the host
// package, the release's version and its architecture ("package_identity").
// The descriptor form checks the file already open, and dpkg-deb reads that
// same file (as its standard input); the path form opens it without following
// a link. Changes no file.
void verify(const Release& release, int package);
void verify(const Release& release, const std::filesystem::path& package);

// Downloads url over HTTPS only, no redirects, within the size and time
// limits, into `destination`, a file open for writing that the download
// command gets as its standard output ("network", "download_size").
void fetch(std::string_view url, int destination, std::uint64_t size_limit, std::uint32_t time_limit);

}  // namespace orv::updates
