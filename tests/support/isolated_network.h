// A network namespace of the test process's own, so that peers gather and
// connect only on addresses the test made: a veth pair with one address on
// each end. Needs CAP_SYS_ADMIN and CAP_NET_ADMIN; tests skip without it.
#pragma once

#include <string>

namespace orv::test {

inline constexpr const char* host_address = "10.77.0.1";
inline constexpr const char* player_address = "10.77.0.2";

// Moves the calling thread (and every thread it starts later) into a new
// network namespace and brings the two addresses up. Call before any thread
// is started; the outcome is kept for the skip message.
void enter_isolated_network();

// The outcome of enter_isolated_network, for the skip message.
bool isolated_network_ready();
const std::string& isolated_network_problem();

}  // namespace orv::test

// Skips the current test when the isolated network could not be made.
#define ORV_REQUIRE_ISOLATED_NETWORK()                                                              \
  do {                                                                                              \
    if (!::orv::test::isolated_network_ready())                                                     \
      GTEST_SKIP() << "needs a private network namespace: " << ::orv::test::isolated_network_problem(); \
  } while (0)
