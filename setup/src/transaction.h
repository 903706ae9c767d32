#pragma once
#include <string>
#include <vector>

namespace orv::setup {

// Runs the package command with "/dev/null" as standard input and standard
// error merged into the applier's standard output, so the wizard sees the
// tools' output as it comes. Fails with "transaction" unless the command
// started and exited normally with status 0.
void run_transaction(const std::vector<std::string>& command);

} // namespace orv::setup
