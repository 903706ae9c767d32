// The two roles of orv-stream; each returns the process's exit status.
#pragma once

#include "options.h"

namespace orv::stream {

int run_host(const Options& options);
int run_player(const Options& options);
// The same over the signaling service, with the grant of --grant.
int run_host_signaling(const Options& options);
int run_player_signaling(const Options& options);

// A line on standard output, flushed (lines come from several threads).
void say(const std::string& text);

}  // namespace orv::stream
