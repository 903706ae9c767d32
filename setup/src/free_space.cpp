#include <sys/statvfs.h>

#include <limits>

#include "orv/setup/system.h"

namespace orv::setup {

bool enough_space(std::uint64_t payload_size, const std::filesystem::path& where) {
    struct statvfs fs{};
    if (::statvfs(where.c_str(), &fs) != 0) return false;
    constexpr std::uint64_t margin = 134217728; // 128 MiB
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // A payload so large that the requirement does not fit in 64 bits never fits on disk.
    if (payload_size > (most - margin) / 4) return false;
    const std::uint64_t needed = payload_size * 4 + margin;
    const std::uint64_t blocks = fs.f_bavail;
    const std::uint64_t fragment = fs.f_frsize;
    if (fragment != 0 && blocks > most / fragment) return true;
    return blocks * fragment > needed;
}

bool enough_space(std::uint64_t payload_size) {
    return enough_space(payload_size, "/usr");
}

} // namespace orv::setup
