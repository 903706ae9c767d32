#pragma once
#include <string>
#include <vector>

namespace orv::setup {

// Runs the package command to its end, whatever happens to the wizard: the
// tools run in a session of their own with "/dev/null" as standard input, the
// root side's fixed environment and every signal at its default action, and
// write (standard error merged into standard output) into a pipe of the
// applier's. Each complete line is relayed at once to the applier's standard
// output, escaped; once nobody reads that any more the output is still read
// to its end and dropped. Fails with "transaction" unless the command started
// and exited normally with status 0.
void run_transaction(const std::vector<std::string>& command);

} // namespace orv::setup
