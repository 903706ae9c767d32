#include "orv/setup/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "descriptor.h"
#include "orv/setup/failure.h"
#include "orv/setup/files.h"

namespace orv::setup {

namespace {

constexpr std::size_t entry_limit = 16384;

// Writes the entry beside `path` and renames it into place, so the entry is
// either the old one or the complete new one. A stale temporary file (or a
// link planted in its place) is removed first, and the new one is created
// exclusively without following links.
void write_entry(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::path temporary = path;
    temporary += ".orv-setup-tmp";
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw Failure("startup_write");
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) throw Failure("startup_write");
    const bool written = write_all(file.get(), startup_entry) && ::fsync(file.get()) == 0;
    if (!file.close() || !written) {
        ::unlink(temporary.c_str());
        throw Failure("startup_write");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), "rename");
    }
}

} // namespace

std::filesystem::path startup_path(const std::filesystem::path& config_directory) {
    return config_directory / "autostart" / "orv-stream.desktop";
}

bool owned_startup(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        if (line.starts_with("Exec=")) {
            std::istringstream words{std::string(line.substr(5))};
            std::string first;
            words >> first;
            return first == "orv-stream" || first == "/usr/bin/orv-stream" || first == "\"/usr/bin/orv-stream\"";
        }
        start = end + 1;
    }
    return false;
}

void startup(const std::filesystem::path& path, bool enable) {
    std::error_code error;
    const auto present = std::filesystem::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) throw std::filesystem::filesystem_error("lstat", path, error);
    if (std::filesystem::exists(present) && !owned_startup(read(path, entry_limit)))
        throw Failure("startup_entry");
    if (enable) {
        write_entry(path);
        return;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "unlink");
}

bool startup_enabled(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return false;
    std::string text;
    try {
        text = read(path, entry_limit);
    } catch (const Failure&) {
        return false; // an oversized file is not an entry the wizard wrote
    }
    return owned_startup(text) && text.find("Hidden=true") == std::string::npos &&
           text.find("X-GNOME-Autostart-enabled=false") == std::string::npos;
}

} // namespace orv::setup
