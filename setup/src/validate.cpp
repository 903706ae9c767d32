/*
 * Accepts a payload only when its file type, size, digest and package fields all agree with the
 * expected values; each mismatch throws the same Failure. The metadata is tested first, so a file
 * of the wrong size is never hashed.
 */
#include <sys/stat.h>

#include "orv/setup/failure.h"
#include "orv/setup/payload.h"
#include "orv/setup/system.h"
#include "orv/updates/native.h"

namespace orv::setup {

void validate(const std::filesystem::path& path, const std::string& version, const std::string& digest,
              std::uint64_t size) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != size)
        throw Failure("package");
    if (checksum(path) != digest) throw Failure("package");
    std::string fields;
    const int status = orv::updates::native::run(
        {"/usr/bin/dpkg-deb", "-f", orv::updates::native::utf8(path), "Package", "Version", "Architecture"},
        &fields);
    // Compared as one string, so a missing line or a different order is a mismatch too.
    const std::string expected =
        "Package: " + std::string(host_package) + "\nVersion: " + version + "\nArchitecture: amd64\n";
    if (status != 0 || fields != expected) throw Failure("package");
}

} // namespace orv::setup
