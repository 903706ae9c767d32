#pragma once
// Starting the host application when the wizard finishes.
#include <filesystem>

namespace orv::setup {

// Starts `program` without arguments, detached: its standard input, output
// and error on "/dev/null", every other descriptor closed, this process's
// environment; it is not waited for. Returns whether it could be started.
bool launch_detached(const std::filesystem::path& program);

} // namespace orv::setup
