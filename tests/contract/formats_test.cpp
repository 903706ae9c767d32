/*
 * Pins down the text formats of the contract code: timestamps, identifiers, canonical JSON and
 * digests. Tables pair each input with its exact result, and refused input is run through
 * `outcome`, whose label for the failure is compared. The canonical text matters byte for byte,
 * because the digest is taken over it.
 */
#include <gtest/gtest.h>

#include <string>

#include "orv/internet/canonical.h"
#include "orv/internet/formats.h"
#include "outcome.h"

using nlohmann::json;
using orv::test::outcome;
namespace internet = orv::internet;

TEST(Timestamp, Table) {
  // Noon UTC on 1 March 2025 in nanoseconds. Offsets are subtracted, so 14:00+02:00 is the same
  // instant, and rows with a fraction expect this value too: the fraction is checked for form but
  // dropped.
  constexpr std::int64_t march = 1740830400LL * 1'000'000'000LL;
  const struct {
    const char* text;
    // The earliest accepted time is the start of 2020, so no valid result is negative and -1 is
    // free as a marker.
    std::int64_t expected;  // -1: refused
  } cases[] = {
      {"2025-03-01T12:00:00Z", march},
      {"2025-03-01T14:00:00+02:00", march},
      {"2025-03-01T10:30:00-01:30", march},
      {"2025-03-01T12:00:00.123456Z", march},
      {"2025-03-01T14:00:00.5+02:00", march},
      {"2020-01-01T00:00:00Z", 1577836800LL * 1'000'000'000LL},
      {"2025-02-30T12:00:00Z", 1740916800LL * 1'000'000'000LL},  // normalised into March 2
      {"2025-03-01T12:00:00", -1},                                // 19 characters
      {"2025-03-01T12:00:00.Z", -1},
      {"2025-03-01T12:00:00Zx", -1},
      {"2019-12-31T23:59:59Z", -1},
      {"2025-03-01T12:00:00+24:00", -1},
      {"2025-03-01T12:00:00+02:60", -1},
      {"2025-03-01T12:00:00+0200", -1},
      {"2025-03-01T12:00:00+02:00Z", -1},
      {"2025-03-01T12:00:00.12345678901234567890Z", -1},  // 41 characters
      {"2025-03-01T12:00:00.1234567890123456789Z", march},  // 40 characters
      {"2025-13-01T12:00:00Z", -1},
      {"2025-03-01T24:00:00Z", -1},
      {"2025-03-01 12:00:00Z", -1},
      {"2025-03-01T12:00:60Z", -1},
      {"abcd-03-01T12:00:00Z", -1},
      {"2025-03-01t12:00:00z", -1},
      {"9999-12-31T23:59:59Z", -1},  // beyond signed 64-bit nanoseconds
  };
  for (const auto& c : cases) {
    if (c.expected < 0) {
      EXPECT_EQ(outcome([&] { internet::timestamp(c.text); }), "internet_backend") << c.text;
    } else {
      EXPECT_EQ(internet::timestamp(c.text), c.expected) << c.text;
    }
  }
}

// `uuid` takes only the lower-case form with hyphens in their places. `native_id` is wider.
TEST(Identifiers, UuidAndNativeId) {
  EXPECT_TRUE(internet::uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(internet::uuid("123E4567-E89B-12D3-A456-426614174000"));
  EXPECT_FALSE(internet::uuid("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(internet::uuid("123e4567-e89b-12d3-a456-42661417400"));
  EXPECT_FALSE(internet::uuid("123e4567-e89b-12d3-a456_426614174000"));

  // A braced text of 38 characters must be a UUID, in either case. Other texts need 1 to 128
  // characters from a limited set, which has no spaces or parentheses.
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"{123E4567-E89B-12D3-A456-426614174000}", true},
      {"{123e4567-e89b-12d3-a456-426614174000}", true},
      {"{123E4567-E89B-12D3-A456-42661417400G}", false},
      {"device-01:port_2.5", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"has space", false},
      {"(123e4567-e89b-12d3-a456-426614174000)", false},   // 38 characters, judged by the second rule
      {"x123e4567-e89b-12d3-a456-426614174000x", true},    // 38 characters, not braced
  };
  for (const auto& c : cases) EXPECT_EQ(internet::pilot::native_id(c.text), c.expected) << c.text;
}

TEST(Digest, PublicDigestAndCanonicalText) {
  // The published SHA-256 example for "abc"; the empty input below has a digest as well and is not
  // refused.
  EXPECT_EQ(internet::public_digest(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(internet::public_digest(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  json object;
  object["type"] = "bound";
  object["payload"] = {{"z", 1}, {"a", json::array({true, false, nullptr})}};
  // "type" was inserted first but comes out last: keys are sorted at each level, and no whitespace
  // is written.
  EXPECT_EQ(internet::canonical(object), R"({"payload":{"a":[true,false,null],"z":1},"type":"bound"})");
  // Byte order of keys: upper case before lower case, shorter prefix first.
  EXPECT_EQ(internet::canonical(json{{"b", 1}, {"B", 2}, {"bb", 3}, {"_", 4}}), R"({"B":2,"_":4,"b":1,"bb":3})");

  const std::string controls = std::string("\b\t\n\f\r\x01\x1f\"\\/", 10) + "\xc3\xa9\xe2\x82\xac\x7f";
  EXPECT_EQ(internet::canonical(json(controls)),
            "\"\\b\\t\\n\\f\\r\\u0001\\u001f\\\"\\\\/\xc3\xa9\xe2\x82\xac\x7f\"");
  // The largest unsigned 64-bit value must keep all its digits, which a detour through double
  // would lose.
  EXPECT_EQ(internet::canonical(json{{"n", -12}, {"u", 18446744073709551615u}}), R"({"n":-12,"u":18446744073709551615})");
  // Invalid UTF-8 is refused, not replaced: 0xff can never occur, and 0xc3 lacks its second byte.
  // 316 is the JSON library's error id for this.
  EXPECT_EQ(outcome([] { internet::canonical(json("\xff")); }), "json:316");
  EXPECT_EQ(outcome([] { internet::canonical(json{{"k", "\xc3"}}); }), "json:316");
  EXPECT_EQ(internet::canonical_digest(json{{"a", 1}}), internet::public_digest(std::string_view(R"({"a":1})")));
}
