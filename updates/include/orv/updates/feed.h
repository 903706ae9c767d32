// The release feed: its key/value text format, numbers and versions, the
// trusted release record, and the writer of key/value texts.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace orv::updates {

// Largest text the updater reads: a feed, a state or a ready record.
inline constexpr std::size_t metadata_limit = 16384;

struct Release {
  std::string platform;
  std::string architecture;
  std::string version;
  std::string url;
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Lines of "key<TAB>value"; keys unique, values without control bytes.
std::map<std::string, std::string> fields(std::string_view text);

// A non-empty run of decimal digits that fits in 64 bits ("metadata_number").
std::uint64_t number(std::string_view text);

// "major.minor.patch", each at most 1,000,000.
using Version = std::array<std::uint64_t, 3>;
Version version(std::string_view text);

// True when version text `candidate` orders strictly after `installed`.
bool newer(std::string_view candidate, std::string_view installed);

// Parses a feed for one platform and architecture and checks that it points
// at exactly the package this platform must be given.
Release release(std::string_view text, std::string_view platform, std::string_view architecture);

// The file name a release for this platform, architecture and version must have
// ("metadata_platform" for an unknown pair).
std::string release_file_name(std::string_view platform, std::string_view architecture, std::string_view version);

// One "key<TAB>value<LF>" line per entry in ascending key order; no escaping.
std::string encode(const std::map<std::string, std::string>& entries);

}  // namespace orv::updates
