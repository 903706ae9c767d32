/*
 * Gathers on a background thread the facts about system and payload that the wizard decides by.
 * `start_probe` runs `check` on a detached thread; `check` fills the shared Probe and sets `done`
 * last, and a reader must leave the other fields alone until then. Failures are stored in the
 * Probe as text, since an exception leaving the thread would terminate the process.
 */
#include "orv/setup/probe.h"

#include <unistd.h>

#include <thread>

#include "orv/setup/failure.h"
#include "orv/setup/system.h"

namespace orv::setup {

namespace {

void check_system(Probe& probe, const ExpectedPayload& payload) {
    if (!supported()) throw Failure("unsupported");
    for (const char* tool :
         {"/usr/bin/dpkg", "/usr/bin/dpkg-query", "/usr/bin/dpkg-deb", "/usr/bin/apt-get", "/usr/bin/pkexec"})
        if (::access(tool, X_OK) != 0) throw Failure("transaction");
    const PackageState state = installed();
    probe.status = state.status;
    probe.version = state.version;
    // 1 means the payload is newer than the installed package, -1 that it is older.
    if (!probe.version.empty()) probe.comparison = compare(payload.version, probe.version);
    probe.running = apps_running("/proc");
    probe.busy = package_busy();
    probe.space = enough_space(payload.size);
}

void check_payload(Probe& probe, const std::filesystem::path& directory, const std::string& previous_stamp,
                   const ExpectedPayload& payload) {
    const auto file = directory / payload_name;
    // Taken before the hashing, so that a file modified meanwhile shows a different stamp at the
    // next check.
    const std::string stamp = payload_stamp(file);
    // An unchanged file was found good before; it is hashed once per session.
    if (stamp != previous_stamp) validate(file, payload.version, payload.digest, payload.size);
    // Not reached when `validate` throws, so a rejected payload is validated again next time.
    probe.stamp = stamp;
}

} // namespace

void check(Probe& probe, const std::filesystem::path& directory, const std::string& previous_stamp,
           const ExpectedPayload& payload) {
    try {
        check_system(probe, payload);
        try {
            check_payload(probe, directory, previous_stamp, payload);
        } catch (const std::exception& failure) {
            // Kept apart from `error`, because an uninstall can go ahead without a good payload.
            probe.payload_error = failure.what();
        }
    } catch (const std::exception& failure) {
        probe.error = failure.what();
    }
    // Publishes the plain fields written above to the thread that loads `done`.
    probe.done.store(true, std::memory_order_seq_cst);
}

void start_probe(std::shared_ptr<Probe> probe, std::filesystem::path directory, std::string previous_stamp,
                 ExpectedPayload payload) {
    std::thread([probe = std::move(probe), directory = std::move(directory),
                 previous_stamp = std::move(previous_stamp), payload = std::move(payload)] {
        check(*probe, directory, previous_stamp, payload);
    }).detach();
}

} // namespace orv::setup
