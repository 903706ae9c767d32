// The error key a call fails with, or "" when it succeeds.
#pragma once

#include <string>

#include "orv/updates/failure.h"

namespace orv::updates::testing {

template <typename Call>
std::string outcome(Call call) {
  try {
    call();
    return "";
  } catch (const Failure& failure) {
    return failure.what();
  }
}

}  // namespace orv::updates::testing
