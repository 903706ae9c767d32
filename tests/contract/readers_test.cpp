/*
 * Checks the small readers that take one value out of a JSON object or a C string and refuse what
 * is out of bounds. Each table row goes through outcome(), which turns a normal return or an
 * exception into a text to compare. The webrtc readers refuse with RTC_ codes and the pilot ones
 * with "internet_backend", while a missing key surfaces as the JSON library's own error 403 in the
 * readers that fetch one member.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "orv/internet/readers.h"
#include "outcome.h"

using nlohmann::json;
using orv::test::outcome;
namespace internet = orv::internet;
namespace webrtc = orv::internet::webrtc;
namespace pilot = orv::internet::pilot;

TEST(Readers, BoundedJson) {
  // The limit is inclusive: 160 characters pass and 161 do not. Line breaks and NUL are refused
  // but a tab is kept. The NUL row gives its length of 3, since a plain C string would end at "a"
  // and pass.
  const struct {
    json value;
    const char* expected;
  } cases[] = {
      {std::string(160, 'x'), "ok"},
      {std::string(161, 'x'), "internet_backend"},
      {"", "internet_backend"},
      {"a\nb", "internet_backend"},
      {"a\rb", "internet_backend"},
      {std::string("a\0b", 3), "internet_backend"},
      {"a\tb", "ok"},
      {7, "json:302"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { internet::bounded(json{{"k", c.value}}, "k", 160); }), c.expected) << c.value.dump();
  }
  EXPECT_EQ(outcome([] { internet::bounded(json::object(), "k", 160); }), "json:403");
  EXPECT_EQ(internet::bounded(json{{"k", "a\tb"}}, "k", 160), "a\tb");
  // The calls above already pin the error ids; these two blocks check that the library's wording,
  // with the type or key at fault, is kept.
  try {
    internet::bounded(json{{"k", 7}}, "k", 160);
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos);
  }
  try {
    internet::bounded(json::object(), "k", 160);
  } catch (const json::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("key 'k' not found"), std::string::npos);
  }
}

TEST(Readers, BoundedCText) {
  EXPECT_EQ(outcome([] { webrtc::bounded(nullptr, 8); }), "RTC_STRING");
  EXPECT_EQ(outcome([] { webrtc::bounded("", 8); }), "RTC_STRING");
  EXPECT_EQ(outcome([] { webrtc::bounded("123456789", 8); }), "RTC_STRING");
  EXPECT_EQ(webrtc::bounded("12345678", 8), "12345678");
  EXPECT_EQ(webrtc::bounded("a\nb", 8), "a\nb");  // only the length is checked
  // At most max_len + 1 bytes are read: a buffer without NUL past that is never touched.
  std::array<char, 9> unterminated;
  // Nine bytes are max_len + 1 for a limit of 8, enough to tell that the text is too long without
  // finding its end.
  unterminated.fill('x');
  EXPECT_EQ(outcome([&] { webrtc::bounded(unterminated.data(), 8); }), "RTC_STRING");
}

TEST(Readers, NumberComparesAsJsonNumbers) {
  // The wide values guard against narrowing before the comparison: 18446744073709551615 read as
  // signed would be -1, and the lowest 64-bit value cut to 32 bits would be 0, both inside their
  // rows' ranges. The type counts too: 5.0, "5" and true are refused, not converted.
  const struct {
    json value;
    std::int32_t min, max;
    const char* expected;
  } cases[] = {
      {5, 1, 10, "ok"},
      {1, 1, 10, "ok"},
      {10, 1, 10, "ok"},
      {0, 1, 10, "RTC_RANGE"},
      {11, 1, 10, "RTC_RANGE"},
      {-1, -5, 0, "ok"},
      {4294967296u, 1, 2147483647, "RTC_RANGE"},
      {18446744073709551615u, -1, 10, "RTC_RANGE"},
      {-9223372036854775807ll - 1, -2147483647 - 1, 0, "RTC_RANGE"},
      {5.0, 1, 10, "RTC_RANGE"},
      {"5", 1, 10, "RTC_RANGE"},
      {true, 0, 10, "RTC_RANGE"},
      {nullptr, 0, 10, "RTC_RANGE"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { webrtc::number(json{{"k", c.value}}, "k", c.min, c.max); }), c.expected) << c.value.dump();
  }
  // An unsigned JSON number is as good as a signed one when it lies in the range.
  EXPECT_EQ(webrtc::number(json{{"k", 7u}}, "k", 1, 10), 7);
  EXPECT_EQ(outcome([] { webrtc::number(json::object(), "k", 0, 1); }), "json:403");
}

TEST(Readers, PilotIntegerReadsSigned64) {
  // A wrong type gives the same code as a wrong value here, so the string row does not show the
  // library's 302.
  const struct {
    json value;
    std::int32_t min, max;
    const char* expected;
  } cases[] = {
      {5, 1, 10, "ok"},
      {0, 1, 10, "internet_backend"},
      {4294967296u, 1, 2147483647, "internet_backend"},
      {5.0, 1, 10, "internet_backend"},
      {"5", 1, 10, "internet_backend"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { pilot::integer(json{{"k", c.value}}, "k", c.min, c.max); }), c.expected) << c.value.dump();
  }
  EXPECT_EQ(outcome([] { pilot::integer(json::object(), "k", 0, 1); }), "json:403");
}

TEST(Readers, FieldsAndKeys) {
  const std::array<const char*, 2> names = {"a", "b"};
  // The key set must match exactly. {"a","c"} has the right count but a wrong name, and the array
  // has two elements but no keys, so a size check alone would let both through.
  const struct {
    json value;
    const char* contract;
    const char* backend;
  } cases[] = {
      {{{"a", 1}, {"b", 2}}, "ok", "ok"},
      {{{"a", 1}}, "RTC_SCHEMA", "internet_backend"},
      {{{"a", 1}, {"c", 2}}, "RTC_SCHEMA", "internet_backend"},
      {{{"a", 1}, {"b", 2}, {"c", 3}}, "RTC_SCHEMA", "internet_backend"},
      {json::array({1, 2}), "RTC_SCHEMA", "internet_backend"},
      {nullptr, "RTC_SCHEMA", "internet_backend"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { webrtc::fields(c.value, names); }), c.contract) << c.value.dump();
    EXPECT_EQ(outcome([&] { pilot::keys(c.value, {"a", "b"}); }), c.backend) << c.value.dump();
  }
}
