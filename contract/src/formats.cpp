/*
 * Checks identifiers, digests and time stamps, and computes SHA-256 text. The identifier and hex
 * checks answer false on a bad form, while hashing and time stamp parsing raise the backend error,
 * so their callers get either a value or an exception. No state is kept between calls.
 */
#include "orv/internet/formats.h"

#include <openssl/evp.h>

#include <array>
#include <ctime>
#include <iomanip>
#include <limits>
#include <sstream>

#include "orv/internet/error.h"

namespace orv::internet {
namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool lower_hex_of_length(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!lower_hex(c)) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Callers must already have checked that both characters are digits.
int two_digits(std::string_view text, std::size_t at) { return (text[at] - '0') * 10 + (text[at + 1] - '0'); }

// "+HH:MM" or "-HH:MM" with HH <= 23 and MM <= 59, as seconds east of UTC.
bool offset(std::string_view text, std::int64_t& seconds) {
  if (text.size() != 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return false;
  if (!digit(text[1]) || !digit(text[2]) || !digit(text[4]) || !digit(text[5])) return false;
  const int hours = two_digits(text, 1);
  const int minutes = two_digits(text, 4);
  if (hours > 23 || minutes > 59) return false;
  // "+05:30" gives 5 * 3600 + 30 * 60 = 19800; the sign is applied afterwards.
  seconds = hours * 3600 + minutes * 60;
  if (text[0] == '-') seconds = -seconds;
  return true;
}

}  // namespace

bool uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !lower_hex(text[i])) return false;
  }
  return true;
}

bool hex64(std::string_view text) { return lower_hex_of_length(text, 64); }
bool hex32(std::string_view text) { return lower_hex_of_length(text, 32); }

std::string public_digest(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // The buffer has room for the longest digest, so the length is checked to be the 32 bytes that
  // become 64 characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    backend_error();
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 0x0f]);
  }
  return text;
}

std::string public_digest(std::string_view text) {
  return public_digest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::int64_t timestamp(const std::string& text) {
  // At least 20 characters means that one is left after the 19 of date and time, so rest[0] below
  // exists.
  if (text.size() < 20 || text.size() > 40) backend_error();

  std::tm tm{};
  std::istringstream stream(text.substr(0, 19));
  stream >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (stream.fail() || stream.bad()) backend_error();
  const int year = tm.tm_year + 1900;
  if (year < 2020 || tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59) {
    backend_error();
  }

  const std::string_view rest = std::string_view(text).substr(19);
  std::int64_t offset_seconds = 0;
  if (rest[0] == '.') {
    std::size_t i = 1;
    while (i < rest.size() && digit(rest[i])) ++i;
    // A dot needs at least one digit after it; the fraction is checked but adds nothing to the
    // result, which is in whole seconds.
    if (i == 1) backend_error();
    const std::string_view zone = rest.substr(i);
    if (zone != "Z" && !offset(zone, offset_seconds)) backend_error();
  } else if (rest != "Z" && !offset(rest, offset_seconds)) {
    backend_error();
  }

  // timegm reads the fields as UTC, whatever the local time zone; the offset is subtracted below,
  // so 12:00:00+02:00 becomes 10:00:00 UTC.
  const std::time_t seconds = ::timegm(&tm);
  if (seconds < 0) backend_error();
  // Years past 2262 do not fit in signed 64-bit nanoseconds: refuse them rather than wrap.
  const std::int64_t utc = static_cast<std::int64_t>(seconds) - offset_seconds;
  // The limit is 9223372036 seconds, checked before the multiplication so that the product cannot
  // overflow.
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (utc < 0 || utc > limit) backend_error();
  return utc * 1'000'000'000;
}

namespace pilot {

bool native_id(std::string_view text) {
  // Only capitals A to F are lowered, so uuid can judge both cases. Braces are outside the plain
  // set below, so a braced text of another length is refused there.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    std::string inner(text.substr(1, 36));
    for (char& c : inner) {
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return uuid(inner);
  }
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == '-' || c == '_' ||
                         c == ':' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace pilot
}  // namespace orv::internet
