// Failures inside the engine are exceptions whose text is an upper-case code.
#pragma once

#include <stdexcept>

namespace orv::internet::webrtc {

// Raises the engine's own error with the given code ("RTC_CANDIDATE").
[[noreturn]] inline void fail(const char* code) { throw std::runtime_error(code); }

// Raises a contract error: a message from the other side broke the session's
// rules ("RTC_MEDIA_EPOCH").
[[noreturn]] inline void refuse(const char* code) { throw std::invalid_argument(code); }

}  // namespace orv::internet::webrtc
