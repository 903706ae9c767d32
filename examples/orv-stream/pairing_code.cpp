#include "pairing_code.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

namespace orv::stream {

std::string draw_pairing_code() {
  // 10^8 fits 42 times into 2^32: values at or above 42 * 10^8 are drawn again,
  // so that every code is equally likely.
  constexpr std::uint32_t codes = 100'000'000, below = 42 * codes;
  std::uint32_t value = below;
  while (value >= below) {
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
    value = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
            std::uint32_t(bytes[3]) << 24;
  }
  value %= codes;
  std::string code(pairing_code_digits, '0');
  for (auto digit = code.rbegin(); digit != code.rend(); ++digit, value /= 10) *digit = char('0' + value % 10);
  return code;
}

bool pairing_code_form(const std::string& text) {
  return text.size() == pairing_code_digits && text.find_first_not_of("0123456789") == std::string::npos;
}

bool pairing_code_matches(const std::string& expected, const std::string& given) {
  // The length is no secret (every code has eight digits).
  return given.size() == expected.size() && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace orv::stream
