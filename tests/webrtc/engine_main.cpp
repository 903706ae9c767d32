// Test main of the engine tests: the process moves into its own network
// namespace before any thread starts.
#include <gtest/gtest.h>

#include "isolated_network.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests)) orv::test::enter_isolated_network();
  return RUN_ALL_TESTS();
}
