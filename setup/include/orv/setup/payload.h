#pragma once
// Checks of the package file that the wizard delivers beside itself.
#include <cstdint>
#include <filesystem>
#include <string>

namespace orv::setup {

// What the delivered package must be: its version, the lower-case hexadecimal
// SHA-256 digest of the file and its size in bytes.
struct ExpectedPayload {
    std::string version;
    std::string digest;
    std::uint64_t size = 0;
};

// The package file's name in the wizard's directory.
inline constexpr const char* payload_name = "orv-stream.deb";

// Device, inode, size, modification and change times of a regular file (not a
// symbolic link), each followed by ":"; fails with "package" otherwise. A
// changed stamp means the file must be checked again.
std::string payload_stamp(const std::filesystem::path& path);

// Lower-case hexadecimal SHA-256 of the file. Fails with "package" when it
// cannot be opened and with "checksum" when hashing or reading fails.
std::string checksum(const std::filesystem::path& path);

// Fails with "package" unless the file is a regular file (not a symbolic link)
// of the expected size and digest whose control fields name the host package,
// the expected version and amd64.
void validate(const std::filesystem::path& path, const std::string& version, const std::string& digest,
              std::uint64_t size);

} // namespace orv::setup
