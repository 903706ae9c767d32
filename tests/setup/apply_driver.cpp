// Runs the applier with an expected payload given on the command line, so the
// tests can apply packages they build themselves:
//   apply_driver DIRECTORY OPERATION VERSION DIGEST SIZE
#include <cstdlib>
#include <string>

#include "orv/setup/apply.h"

int main(int argc, char** argv) {
    if (argc != 6) return 2;
    const orv::setup::ExpectedPayload payload{argv[3], argv[4], std::strtoull(argv[5], nullptr, 10)};
    return orv::setup::apply_command(argv[1], argv[2], payload);
}
