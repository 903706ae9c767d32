/*
 * Converts operations to and from their names and decides which of them fit the package's present
 * state. Both conversions must use the same four names.
 */
#include "orv/setup/operation.h"

#include "orv/setup/failure.h"

namespace orv::setup {

Operation operation(std::string_view text) {
    if (text == "install") return Operation::install;
    if (text == "update") return Operation::update;
    if (text == "repair") return Operation::repair;
    if (text == "uninstall") return Operation::uninstall;
    throw Failure("operation");
}

std::string_view operation_name(Operation op) {
    switch (op) {
    case Operation::install: return "install";
    case Operation::update: return "update";
    case Operation::repair: return "repair";
    case Operation::uninstall: return "uninstall";
    }
    return "install";
}

// `comparison` is payload against installed version, as `compare` returns it: payload 2.0 over
// installed 1.5 gives 1, so update is permitted and repair is not.
bool permitted(Operation op, const std::string& status, const std::string& version, int comparison) {
    if (op == Operation::uninstall) return status == "installed" || status == "config-files";
    // Without a known version there is nothing to compare; an installed package can then be
    // repaired but not updated.
    if (version.empty()) comparison = 0;
    if (!version.empty() && comparison < 0) return false; // never downgrade
    if (status == "installed") {
        if (op == Operation::update) return comparison > 0;
        if (op == Operation::repair) return comparison == 0;
        return false;
    }
    return op == Operation::install;
}

} // namespace orv::setup
