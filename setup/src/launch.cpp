#include "launch.h"

#include <glib.h>

#include <string>

namespace orv::setup {

bool launch_detached(const std::filesystem::path& program) {
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts it through an
    // intermediate child, so it never becomes a zombie of ours; descriptors
    // other than the three standard ones are closed.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDIN_FROM_DEV_NULL | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    GError* error = nullptr;
    const gboolean started = g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error);
    g_clear_error(&error);
    return started == TRUE;
}

} // namespace orv::setup
