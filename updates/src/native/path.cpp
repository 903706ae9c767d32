// Path conversions of the process runner. On Linux a path is a byte string, so
// both directions copy bytes unchanged.
#include "orv/updates/native.h"

namespace orv::updates::native {

std::string utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace orv::updates::native
