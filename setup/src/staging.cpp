/*
 * Creates the staging directory, reporting any failure to do so as "space".
 */
#include "orv/setup/staging.h"

#include "orv/setup/failure.h"

namespace orv::setup {

void Staging::create(const std::string& pattern) {
    if (!directory_.create(pattern)) throw Failure("space");
}

} // namespace orv::setup
