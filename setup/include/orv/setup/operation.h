#pragma once
// The four things the setup program can do to the host package, and the rule
// that decides whether one may run.
#include <string>
#include <string_view>

namespace orv::setup {

enum class Operation { install = 0, update = 1, repair = 2, uninstall = 3 };

// "install", "update", "repair" or "uninstall"; anything else fails with
// "operation".
Operation operation(std::string_view text);
// The word of an operation, as `operation` reads it.
std::string_view operation_name(Operation op);

// Whether `op` may run on a host package with this status and installed
// version, where `comparison` compares the payload's version with the
// installed one (-1 older, 0 equal, 1 newer; 0 when no version is known).
bool permitted(Operation op, const std::string& status, const std::string& version, int comparison);

} // namespace orv::setup
