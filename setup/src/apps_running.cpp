/*
 * Scans a process directory for the host application or its engine. Each numeric entry is tested
 * by its "comm" name first and then by the file name its "exe" link points to, and the first match
 * ends the scan.
 */
#include <string_view>
#include <system_error>

#include "orv/setup/files.h"
#include "orv/setup/system.h"

namespace orv::setup {

namespace {

bool is_host_application(std::string_view name) {
    return name == "orv-stream" || name == "orv-engine-host";
}

bool all_digits(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name)
        if (c < '0' || c > '9') return false;
    return true;
}

// The executable's file name; a replaced or removed executable shows as
// "name (deleted)".
std::string executable_name(const std::filesystem::path& exe) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(exe, error);
    // A link that cannot be read, for instance because the process has just exited, gives an empty
    // name, which matches nothing.
    if (error) return {};
    std::string name = target.filename().string();
    constexpr std::string_view deleted = " (deleted)";
    // "orv-stream (deleted)" has 20 characters and loses the last 10, leaving "orv-stream".
    if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
}

} // namespace

bool apps_running(const std::filesystem::path& proc) {
    for (const auto& entry : std::filesystem::directory_iterator(proc)) {
        const std::string name = entry.path().filename().string();
        if (!all_digits(name)) continue;
        std::string comm;
        try {
            comm = trim_line_end(read(entry.path() / "comm", 16384));
        } catch (const std::exception&) {
            comm.clear(); // an oversized "comm" names no process of ours
        }
        if (is_host_application(comm)) return true;
        // A process can change its "comm", so the executable's name is checked as well.
        if (is_host_application(executable_name(entry.path() / "exe"))) return true;
    }
    return false;
}

} // namespace orv::setup
