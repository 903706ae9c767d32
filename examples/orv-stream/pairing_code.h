// The Host's one-time pairing code: eight decimal digits drawn from the
// OpenSSL random source, which the Player must give (--code) before the Host
// tells it anything about the session.
#pragma once

#include <string>

namespace orv::stream {

inline constexpr std::size_t pairing_code_digits = 8;

// A fresh code.
std::string draw_pairing_code();
// Whether `text` has a code's form (eight digits).
bool pairing_code_form(const std::string& text);
// Whether `given` is `expected`, compared in constant time.
bool pairing_code_matches(const std::string& expected, const std::string& given);

}  // namespace orv::stream
