// Failures inside the engine are exceptions whose text is an upper-case code.
#pragma once

#include <stdexcept>

namespace orv::internet::webrtc {

// Raises the engine's own error with the given code ("RTC_CANDIDATE").
[[noreturn]] inline void fail(const char* code) { throw std::runtime_error(code); }

}  // namespace orv::internet::webrtc
