// libFuzzer target: the release feed's key/value text, its numbers and
// versions, and the trusted release record. Failures are only updater
// failures; what is read, written and read again is the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"

namespace updates = orv::updates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto entries = updates::fields(text);
    ORV_FUZZ_REQUIRE(updates::fields(updates::encode(entries)) == entries);
  } catch (const updates::Failure&) {
  }
  try {
    const auto version = updates::version(text);
    const std::string written = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                                std::to_string(version[2]);
    ORV_FUZZ_REQUIRE(updates::version(written) == version);
    ORV_FUZZ_REQUIRE(!updates::newer(text, written) && !updates::newer(written, text));
  } catch (const updates::Failure&) {
  }
  try {
    const auto release = updates::release(text, "linux", "amd64");
    const auto again = updates::release(updates::encode(updates::fields(text)), "linux", "amd64");
    ORV_FUZZ_REQUIRE(again.version == release.version && again.url == release.url && again.sha256 == release.sha256 &&
                     again.bytes == release.bytes);
    ORV_FUZZ_REQUIRE(release.bytes >= 1 && release.sha256.size() == 64);
  } catch (const updates::Failure&) {
  }
  return 0;
}
