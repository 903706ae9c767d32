#pragma once
// The wizard's background check of the machine, the host package and the
// payload.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "orv/setup/payload.h"

namespace orv::setup {

// One check's result. The checking thread writes every field and sets `done`
// last; the wizard's main thread reads the other fields only after it has
// seen `done`. Shared between them through a shared owner.
struct Probe {
    std::atomic<bool> done{false};
    std::string version;       // installed version of the host package
    std::string status;        // its status word
    std::string error;         // a failure that makes every operation impossible
    std::string payload_error; // a payload failure; uninstall stays possible
    std::string stamp;         // stamp of the payload file that was found good
    int comparison = 0;        // payload version against the installed one
    bool running = false;      // the host application or its engine runs
    bool busy = false;         // another program holds the package lock
    bool space = false;        // enough free space to install
};

// Runs the check on the calling thread and fills `probe`. `directory` holds
// the payload; a payload whose stamp equals `previous_stamp` was validated by
// an earlier check and is not hashed again.
void check(Probe& probe, const std::filesystem::path& directory, const std::string& previous_stamp,
           const ExpectedPayload& payload);

// Runs `check` on a detached thread that keeps its own shared owner of the
// record, so a replaced probe can finish harmlessly.
void start_probe(std::shared_ptr<Probe> probe, std::filesystem::path directory, std::string previous_stamp,
                 ExpectedPayload payload);

} // namespace orv::setup
