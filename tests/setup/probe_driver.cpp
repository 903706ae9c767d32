// Runs one background check and prints its result, one field per line, so
// the tests can run it in a prepared mount namespace:
//   probe_driver DIRECTORY VERSION DIGEST SIZE
#include <cstdlib>
#include <iostream>

#include "orv/setup/probe.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    orv::setup::Probe probe;
    orv::setup::check(probe, argv[1], "", {argv[2], argv[3], std::strtoull(argv[4], nullptr, 10)});
    std::cout << "error=" << probe.error << "\npayload_error=" << probe.payload_error << "\nstatus=" << probe.status
              << "\nrunning=" << probe.running << "\nbusy=" << probe.busy << "\nspace=" << probe.space << "\n";
    return probe.done ? 0 : 1;
}
