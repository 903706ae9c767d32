#pragma once
// The user's autostart entry for the host application.
#include <filesystem>
#include <string>
#include <string_view>

namespace orv::setup {

// The entry the wizard writes, byte for byte.
inline constexpr std::string_view startup_entry =
    "[Desktop Entry]\nType=Application\nName=ORV Stream\nExec=orv-stream\nTerminal=false\n";

// "autostart/orv-stream.desktop" under the given user configuration directory.
std::filesystem::path startup_path(const std::filesystem::path& config_directory);

// Whether an autostart entry's text starts the host application, judged from
// the first word of its first "Exec=" line.
bool owned_startup(std::string_view text);

// Writes (enable) or removes the entry at `path`. An entry that is not the
// host application's own is never touched: that fails with "startup_entry".
// Fails with "startup_write" when the new entry cannot be written.
void startup(const std::filesystem::path& path, bool enable);

// Whether the entry at `path` is an owned regular file that is neither hidden
// nor disabled for GNOME.
bool startup_enabled(const std::filesystem::path& path);

} // namespace orv::setup
