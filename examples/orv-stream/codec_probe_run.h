// orv-codec-probe run for the session's profile: the program beside
// orv-stream (as installed), else the one on PATH, with the session's size,
// frame rate and bit rate (8-bit, low latency, no HDR, 4:2:0), its report read
// from its standard output. Bounded, and ended at once by the stop signal.
//
// Threads: the caller's only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "local_session.h"
#include "stop_signal.h"

namespace orv::stream {

// The probe's JSON report; nothing (and `problem` set) when the program is
// missing, fails, prints nothing, outlasts `limit` or `stop` is raised.
std::optional<std::string> run_codec_probe(const StreamShape& shape, std::chrono::milliseconds limit,
                                           const StopSignal& stop, std::string& problem);

}  // namespace orv::stream
