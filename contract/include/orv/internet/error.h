// Error kinds shared by both libraries.
//
// Contract errors are std::invalid_argument whose what() is an upper-case code
// such as "RTC_SCHEMA". Backend errors are orv::internet::Error, whose text is
// always "internet_backend". Errors of the JSON library itself pass through.
#pragma once

#include <stdexcept>

namespace orv::internet {

class Error : public std::runtime_error {
 public:
  Error() : std::runtime_error("internet_backend") {}
};

// Throws the contract error with the given code.
[[noreturn]] void contract_error(const char* code);

// Throws the backend error.
[[noreturn]] void backend_error();

}  // namespace orv::internet
