#pragma once
// The payload this program was built with: its version, digest and size,
// computed by the build from the package delivered beside the program.
#include "orv/setup/payload.h"

namespace orv::setup {

ExpectedPayload expected_payload();

} // namespace orv::setup
