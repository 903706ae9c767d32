/*
 * Tells whether another process holds a record lock on one of the given files, by default those of
 * dpkg. It asks without taking a lock itself.
 */
#include <fcntl.h>
#include <unistd.h>

#include "orv/setup/system.h"

namespace orv::setup {

bool package_busy(const std::vector<std::filesystem::path>& lock_files) {
    for (const auto& file : lock_files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct flock probe{};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = 0;
        probe.l_len = 0; // the whole file
        // F_GETLK overwrites `probe` with a conflicting lock, or sets `l_type` to F_UNLCK when
        // there is none.
        const bool asked = ::fcntl(fd, F_GETLK, &probe) == 0;
        ::close(fd);
        if (asked && probe.l_type != F_UNLCK) return true;
    }
    return false;
}

bool package_busy() {
    return package_busy({"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"});
}

} // namespace orv::setup
