// Programs the tests start: network tools and test servers (no shell; the
// program is looked up in the system folders; its output is discarded).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace orv::test {

// Starts `command` without waiting; -1 when it cannot start.
pid_t start_program(const std::vector<std::string>& command);
// Runs `command` to its end: true when it exits with 0; otherwise `problem`
// names the command.
bool run_program(const std::vector<std::string>& command, std::string& problem);
// Ends a started program (SIGTERM) and reaps it.
void stop_program(pid_t pid);

}  // namespace orv::test
