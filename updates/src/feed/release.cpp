// The trusted release record: a feed with exactly the expected keys, for the
// requested platform, pointing at exactly the package file it must name.
#include <array>

#include "orv/updates/endpoints.h"
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"

namespace orv::updates {
namespace {

constexpr std::array<std::string_view, 7> required = {"schema", "version", "platform", "architecture",
                                                      "url",    "sha256",  "bytes"};
constexpr std::uint64_t largest_package = 2147483648ULL;

bool lower_hex(std::string_view text) {
  for (const char character : text) {
    if (!((character >= '0' && character <= '9') || (character >= 'a' && character <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// Only these three pairs are known: "linux" with "x64" throws although each word occurs in the
// list. The version goes into the name unchecked, so callers validate it first.
std::string release_file_name(std::string_view platform, std::string_view architecture, std::string_view version) {
  const std::string v(version);
  if (platform == "windows" && architecture == "x64") return "ORV-Stream-" + v + "-x64-Setup.exe";
  if (platform == "macos" && architecture == "arm64") return "ORV-Stream-for-Mac-" + v + "-macOS-arm64.dmg";
  if (platform == "linux" && architecture == "amd64") return "ORV-Stream-Linux-" + v + "-amd64.deb";
  throw Failure("metadata_platform");
}

Release release(std::string_view text, std::string_view platform, std::string_view architecture) {
  const auto entries = fields(text);
  for (const auto key : required) {
    if (!entries.contains(std::string(key))) throw Failure("metadata_missing");
  }
  // Keys are unique and the loop above found all seven required ones, so an equal count proves
  // that there is no extra key.
  if (entries.size() != required.size() || entries.at("schema") != "1" || entries.at("platform") != platform ||
      entries.at("architecture") != architecture) {
    throw Failure("metadata_platform");
  }

  Release result;
  result.platform = entries.at("platform");
  result.architecture = entries.at("architecture");
  result.version = entries.at("version");
  result.url = entries.at("url");
  result.sha256 = entries.at("sha256");
  result.bytes = number(entries.at("bytes"));
  // Called only for its exception; the parsed numbers are dropped. It must come before the
  // expected URL is built, so that nothing but digits and dots enters the file name.
  version(result.version);

  // Sizes from 1 to 2147483648 bytes inclusive pass. The length test is needed beside lower_hex,
  // which accepts empty text and text of any length.
  if (result.bytes < 1 || result.bytes > largest_package || result.sha256.size() != 64 || !lower_hex(result.sha256)) {
    throw Failure("metadata_digest");
  }
  // The URL must match as a whole: for Linux, amd64 and 1.2.3 it is the base URL followed by
  // "ORV-Stream-Linux-1.2.3-amd64.deb".
  const std::string expected =
      std::string(download_base_url) + release_file_name(platform, architecture, result.version);
  if (result.url != expected) throw Failure("metadata_origin");
  return result;
}

}  // namespace orv::updates
