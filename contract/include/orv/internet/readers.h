// Field readers from which every validator is built.
//
// The webrtc readers (fields, number, C-text bounded) raise contract errors; the
// internet and pilot readers (bounded, integer, keys) raise backend errors. A
// missing member raises the JSON library's out-of-range error (403) unless
// fields or keys has already proved it present; a non-string read as a string
// raises its type error (302).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::internet {

using json = nlohmann::json;

// Member `key` is a string of 1..max_len bytes without 0x00, 0x0A or 0x0D.
std::string bounded(const json& object, const std::string& key, std::size_t max_len);

namespace webrtc {

// `object` is an object with exactly `count` members, each name among them. "RTC_SCHEMA".
void fields(const json& object, const char* const* names, std::size_t count);

template <std::size_t N>
void fields(const json& object, const std::array<const char*, N>& names) {
  fields(object, names.data(), N);
}

// Member `key` is a JSON integer with min <= value <= max. "RTC_RANGE".
std::int32_t number(const json& object, const std::string& key, std::int32_t min, std::int32_t max);

// A C text of 1..max_len bytes before its NUL; reads at most max_len + 1 bytes. "RTC_STRING".
std::string bounded(const char* text, std::size_t max_len);

}  // namespace webrtc

namespace pilot {

// Member `key` is a JSON integer whose value, taken as a signed 64-bit number, lies in min..max.
std::int32_t integer(const json& object, const std::string& key, std::int32_t min, std::int32_t max);

// `object` is an object whose members are exactly `names`.
void keys(const json& object, std::initializer_list<std::string_view> names);

}  // namespace pilot
}  // namespace orv::internet
