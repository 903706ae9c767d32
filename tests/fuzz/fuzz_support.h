// What the libFuzzer targets share: a property that must hold stops the run.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ORV_FUZZ_REQUIRE(condition)                                                     \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (false)
