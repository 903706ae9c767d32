/*
 * Reads single members out of JSON objects, and C texts, checking form and range before a value is
 * handed back. A validator proves the member set with fields or keys, then reads members by name;
 * a failed check throws, so no partial result is returned.
 */
#include "orv/internet/readers.h"

#include <cstring>
#include <limits>

#include "orv/internet/error.h"

namespace orv::internet {

std::string bounded(const json& object, const std::string& key, std::size_t max_len) {
  auto text = object.at(key).get<std::string>();  // 403 when missing, 302 when not a string
  // The explicit length 3 keeps the leading NUL in the set; built from the plain literal, the view
  // would be empty.
  if (text.empty() || text.size() > max_len || text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    backend_error();
  }
  return text;
}

namespace webrtc {

void fields(const json& object, const char* const* names, std::size_t count) {
  if (!object.is_object() || object.size() != count) contract_error("RTC_SCHEMA");
  // With the size already equal to count, finding each of the distinct names leaves no room for an
  // extra member.
  for (std::size_t i = 0; i < count; ++i) {
    if (!object.contains(names[i])) contract_error("RTC_SCHEMA");
  }
}

std::int32_t number(const json& object, const std::string& key, std::int32_t min, std::int32_t max) {
  const json& value = object.at(key);
  // Unsigned values are compared without conversion so that huge ones stay huge.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // A negative max is refused first because its cast would give a huge bound; a negative min
    // needs no test, as v is never below it.
    if (max < 0 || v > static_cast<std::uint64_t>(max) || (min >= 0 && v < static_cast<std::uint64_t>(min))) {
      contract_error("RTC_RANGE");
    }
    return static_cast<std::int32_t>(v);
  }
  // Floating-point values end here, even a whole one such as 5.0.
  if (!value.is_number_integer()) contract_error("RTC_RANGE");
  const auto v = value.get<std::int64_t>();
  if (v < min || v > max) contract_error("RTC_RANGE");
  return static_cast<std::int32_t>(v);
}

std::string bounded(const char* text, std::size_t max_len) {
  if (text == nullptr) contract_error("RTC_STRING");
  // Looking one byte past max_len tells a text of exactly max_len bytes from a longer one.
  const std::size_t length = ::strnlen(text, max_len + 1);
  if (length == 0 || length > max_len) contract_error("RTC_STRING");
  return std::string(text, length);
}

}  // namespace webrtc

namespace pilot {

std::int32_t integer(const json& object, const std::string& key, std::int32_t min, std::int32_t max) {
  const json& value = object.at(key);
  if (!value.is_number_integer()) backend_error();
  // Both signed and unsigned integers are read as a signed 64-bit number.
  const auto v = value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                            : value.get<std::int64_t>();
  if (v < min || v > max) backend_error();
  return static_cast<std::int32_t>(v);
}

void keys(const json& object, std::initializer_list<std::string_view> names) {
  if (!object.is_object() || object.size() != names.size()) backend_error();
  for (const auto name : names) {
    if (object.find(std::string(name)) == object.end()) backend_error();
  }
}

}  // namespace pilot
}  // namespace orv::internet
