/*
 * Builds a fingerprint of a regular file from its metadata, so that an unchanged payload is
 * recognised without reading its contents.
 */
#include <sys/stat.h>

#include "orv/setup/failure.h"
#include "orv/setup/payload.h"

namespace orv::setup {

std::string payload_stamp(const std::filesystem::path& path) {
    struct stat info{};
    // lstat does not follow a symbolic link, so a link is refused even when its target is a
    // regular file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) throw Failure("package");
    std::string stamp;
    for (const auto value : {static_cast<long long>(info.st_dev), static_cast<long long>(info.st_ino),
                             static_cast<long long>(info.st_size), static_cast<long long>(info.st_mtim.tv_sec),
                             static_cast<long long>(info.st_mtim.tv_nsec),
                             static_cast<long long>(info.st_ctim.tv_sec),
                             static_cast<long long>(info.st_ctim.tv_nsec)}) {
        // The separator keeps neighbouring numbers apart: 1 and 23 give "1:23:", 12 and 3 give
        // "12:3:".
        stamp += std::to_string(value);
        stamp += ':';
    }
    return stamp;
}

} // namespace orv::setup
