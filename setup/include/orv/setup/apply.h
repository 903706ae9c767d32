#pragma once
// The privileged applier: the copy of the setup program that runs as root,
// checks the request and the package, stages the package, waits for the
// wizard's "APPLY" and then changes the host package.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orv/setup/operation.h"
#include "orv/setup/payload.h"

namespace orv::setup {

// Exit status when the wizard did not confirm: nothing was changed.
inline constexpr int not_confirmed = 125;

// Runs one operation for the package "orv-stream.deb" in `directory`, talking
// to the wizard over standard input and output. Returns 0 after
// "ORV-SETUP:RESULT:success" or `not_confirmed`; every failure is thrown.
int apply(const std::filesystem::path& directory, Operation op, const std::string& version,
          const std::string& digest, std::uint64_t size);

// The "--apply DIRECTORY OPERATION" command: `apply` with the expected
// payload, a failure printed as "ORV-SETUP:ERROR:" and its key with status 1.
int apply_command(std::string_view directory, std::string_view operation, const ExpectedPayload& payload);

// The package command of an operation on the staged package file.
std::vector<std::string> transaction_command(Operation op, const std::filesystem::path& staged);

// Fails with "transaction" unless the package database shows the operation's
// result: removed (or only its configuration left) after uninstall, otherwise
// installed at exactly `version`.
void confirm(Operation op, const std::string& version);

} // namespace orv::setup
