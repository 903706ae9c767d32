#pragma once
// What the setup program needs to know about this machine before it offers or
// performs an operation on the host package.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::setup {

// The name of the host application's Debian package.
inline constexpr std::string_view host_package = "orv-stream-host";

// A Debian or Ubuntu system (or one derived from them) on x86_64, judged from
// the kernel's machine name and "/etc/os-release". Fails with "file_size" when
// the release file is larger than 16,384 bytes.
bool supported();
// The same test for a given machine name and release file (a missing file
// reads as empty).
bool supported(std::string_view machine, const std::filesystem::path& os_release);

// The host package's status word and version as the package database reports
// them; both empty when the package is unknown.
struct PackageState {
    std::string status;
    std::string version;
};
PackageState installed();

// -1 when version a is older than b, 1 when newer, 0 when equal or when the
// package tools cannot tell.
int compare(const std::string& a, const std::string& b);

// Whether another process holds a lock on the package manager's lock files.
bool package_busy();
// The same test over the given lock files, in order.
bool package_busy(const std::vector<std::filesystem::path>& lock_files);

// Whether the host application or its engine runs, judged from the process
// directory `proc` ("/proc"). Throws the system's error when it cannot be
// listed.
bool apps_running(const std::filesystem::path& proc);

// Whether the file system holding "/usr" has room to install a payload of
// `payload_size` bytes: more than four times that plus 128 MiB free for
// unprivileged users. False when the free space cannot be read.
bool enough_space(std::uint64_t payload_size);
bool enough_space(std::uint64_t payload_size, const std::filesystem::path& where);

} // namespace orv::setup
