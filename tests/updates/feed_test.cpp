// Feed text, numbers, versions and the release rules.
#include <gtest/gtest.h>
#include <ostream>
#include <map>
#include <optional>
#include <string>

#include "orv/updates/endpoints.h"
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"
#include "outcome.h"

namespace {

using orv::updates::Failure;

using orv::updates::testing::outcome;

// Has the shape release() accepts for a digest: 64 lowercase hex digits.
const std::string sha = std::string(64, 'a');
const std::string base = std::string(orv::updates::download_base_url);

// The starting point for feed_with(): seven entries that release() accepts for linux and amd64.
// The version occurs twice, in its own entry and inside the file name in url, so a test that wants
// another accepted version has to change both.
std::map<std::string, std::string> good_entries() {
  return {{"schema", "1"},
          {"version", "1.0.30"},
          {"platform", "linux"},
          {"architecture", "amd64"},
          {"url", base + "ORV-Stream-Linux-1.0.30-amd64.deb"},
          {"sha256", sha},
          {"bytes", "1234"}};
}

// Applies the changes to a fresh copy of good_entries(). A value replaces an entry or adds a new
// one, while nullopt removes it: {"note", "hello"} gives eight lines, and {"sha256", nullopt}
// gives six.
std::string feed_with(const std::map<std::string, std::optional<std::string>>& changes) {
  auto entries = good_entries();
  for (const auto& [key, value] : changes) {
    if (value) entries[key] = *value;
    else entries.erase(key);
  }
  return orv::updates::encode(entries);
}

// ---- fields ----

struct FieldsCase {
  // Becomes the suffix of the test's name through the lambda at the end of the table, so it must
  // be unique there and hold only letters, digits and underscores.
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
  // failure would show the raw bytes of the struct.
  friend void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  std::string key;  // expected failure key, or "" for success
  std::map<std::string, std::string> entries;
};

class Fields : public ::testing::TestWithParam<FieldsCase> {};

// When fields() fails, got still holds its empty starting value, so the map is compared only where
// the case expects success.
TEST_P(Fields, ParsesOrFailsWithKey) {
  const auto& c = GetParam();
  std::map<std::string, std::string> got;
  EXPECT_EQ(outcome([&] { got = orv::updates::fields(c.text); }), c.key);
  if (c.key.empty()) EXPECT_EQ(got, c.entries);
}

// The size limit is hit exactly: "a\t" is two bytes, so 16382 more make 16384, which passes, and
// one more gives metadata_size. One carriage return before the line feed is dropped; of two, the
// first stays in the value and fails. nul_byte passes its length, 6, because a std::string made
// from the bare literal would end at the NUL and hold only "a\t1".
INSTANTIATE_TEST_SUITE_P(
    Texts, Fields,
    ::testing::Values(
        FieldsCase{"empty", "", "", {}},
        FieldsCase{"only_empty_lines", "\n\r\n\n", "", {}},
        FieldsCase{"last_line_without_feed", "a\t1\nb\t2", "", {{"a", "1"}, {"b", "2"}}},
        FieldsCase{"windows_line_ends", "a\t1\r\nb\t2\r\n", "", {{"a", "1"}, {"b", "2"}}},
        FieldsCase{"empty_value", "a\t\n", "", {{"a", ""}}},
        FieldsCase{"high_bytes_in_value", "a\tcaf\xc3\xa9\x80\n", "", {{"a", "caf\xc3\xa9\x80"}}},
        FieldsCase{"key_not_checked", "k e\x01y\tv\n", "", {{"k e\x01y", "v"}}},
        FieldsCase{"no_tab", "a 1\n", "metadata_format", {}},
        FieldsCase{"empty_key", "\t1\n", "metadata_format", {}},
        FieldsCase{"second_tab", "a\t1\t2\n", "metadata_format", {}},
        FieldsCase{"carriage_return_inside_value", "a\t1\r2\n", "metadata_format", {}},
        FieldsCase{"two_carriage_returns", "a\t1\r\r\n", "metadata_format", {}},
        FieldsCase{"control_byte", std::string("a\t1\x1f\n"), "metadata_format", {}},
        FieldsCase{"nul_byte", std::string("a\t1\0x\n", 6), "metadata_format", {}},
        FieldsCase{"delete_byte", "a\t1\x7f\n", "metadata_format", {}},
        FieldsCase{"duplicate", "a\t1\nb\t2\na\t3\n", "metadata_duplicate", {}},
        FieldsCase{"longest", "a\t" + std::string(16382, 'x'), "", {{"a", std::string(16382, 'x')}}},
        FieldsCase{"too_long", "a\t" + std::string(16383, 'x'), "metadata_size", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- number and version ----

struct NumberCase {
  const char* name;
  friend void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  std::string key;
  // Read only when key is empty; the failing rows put 0 here as a filler.
  std::uint64_t value;
};

class Number : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Number, ParsesOrFailsWithKey) {
  const auto& c = GetParam();
  std::uint64_t got = 0;
  EXPECT_EQ(outcome([&] { got = orv::updates::number(c.text); }), c.key);
  if (c.key.empty()) EXPECT_EQ(got, c.value);
}

// 18446744073709551615 is 2^64 - 1, the top of std::uint64_t; one more must fail instead of
// wrapping to 0. Zeros in front do not mean octal, so "007" is 7. A sign or a leading space is
// refused, though strtoull would take both.
INSTANTIATE_TEST_SUITE_P(Texts, Number,
                         ::testing::Values(NumberCase{"zero", "0", "", 0},
                                           NumberCase{"leading_zeros", "007", "", 7},
                                           NumberCase{"largest", "18446744073709551615", "", UINT64_MAX},
                                           NumberCase{"overflow", "18446744073709551616", "metadata_number", 0},
                                           NumberCase{"empty", "", "metadata_number", 0},
                                           NumberCase{"sign", "+1", "metadata_number", 0},
                                           NumberCase{"letter", "12a", "metadata_number", 0},
                                           NumberCase{"space", " 1", "metadata_number", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* name;
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  std::string key;
  orv::updates::Version value;
};

class VersionText : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionText, ParsesOrFailsWithKey) {
  const auto& c = GetParam();
  orv::updates::Version got{};
  EXPECT_EQ(outcome([&] { got = orv::updates::version(c.text); }), c.key);
  if (c.key.empty()) EXPECT_EQ(got, c.value);
}

// The key tells which rule broke. A part that is no number, or overflows 64 bits, gives
// metadata_number: "1.0." has an empty third part. Parts that parse but are not three in number,
// or exceed 1000000, give metadata_version. "1.0.29." belongs to the second group: the stop after
// the third part already makes it too long, so the empty text behind it is not reported as a bad
// number.
INSTANTIATE_TEST_SUITE_P(
    Texts, VersionText,
    ::testing::Values(VersionCase{"plain", "1.0.29", "", {1, 0, 29}},
                      VersionCase{"leading_zeros", "01.00.029", "", {1, 0, 29}},
                      VersionCase{"largest_component", "1.0.1000000", "", {1, 0, 1000000}},
                      VersionCase{"component_too_large", "1.0.1000001", "metadata_version", {}},
                      VersionCase{"first_too_large", "1000001.0.0", "metadata_version", {}},
                      VersionCase{"two_components", "1.2", "metadata_version", {}},
                      VersionCase{"one_component", "7", "metadata_version", {}},
                      VersionCase{"four_components", "1.0.29.1", "metadata_version", {}},
                      VersionCase{"stop_after_third", "1.0.29.", "metadata_version", {}},
                      VersionCase{"stop_after_second", "1.0.", "metadata_number", {}},
                      VersionCase{"double_stop", "1..2", "metadata_number", {}},
                      VersionCase{"leading_stop", ".1.2", "metadata_number", {}},
                      VersionCase{"empty", "", "metadata_number", {}},
                      VersionCase{"letter", "1.0.2a", "metadata_number", {}},
                      VersionCase{"overflow", "99999999999999999999.0.0", "metadata_number", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VersionOrder, ComparesNumbersNotTexts) {
  EXPECT_TRUE(orv::updates::newer("1.0.30", "1.0.29"));
  // Compared as text, "1.0.100" would sort before "1.0.99", because '1' comes before '9'.
  EXPECT_TRUE(orv::updates::newer("1.0.100", "1.0.99"));
  EXPECT_TRUE(orv::updates::newer("2.0.0", "1.999.999"));
  EXPECT_TRUE(orv::updates::newer("1.1.0", "1.0.999"));
  EXPECT_FALSE(orv::updates::newer("1.0.29", "1.0.29"));
  // Both parse to {1, 0, 29}, so a difference in leading zeros alone does not make a version
  // newer.
  EXPECT_FALSE(orv::updates::newer("01.0.29", "1.0.29"));
  EXPECT_FALSE(orv::updates::newer("1.0.28", "1.0.29"));
  EXPECT_FALSE(orv::updates::newer("0.9.99", "1.0.0"));
}

// ---- release ----

struct ReleaseCase {
  const char* name;
  friend void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  // What the running program asks for, held apart from the platform and architecture written in
  // text, so that a case can make the two disagree.
  std::string platform;
  std::string architecture;
  std::string key;
};

class ReleaseRules : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseRules, AcceptsOrFailsWithKey) {
  const auto& c = GetParam();
  EXPECT_EQ(outcome([&] { orv::updates::release(c.text, c.platform, c.architecture); }), c.key);
}

// Varies the feed while the request stays linux and amd64. With {"platform", "windows"} the feed
// is the side that differs, and metadata_platform is expected.
ReleaseCase linux_case(const char* name, std::map<std::string, std::optional<std::string>> changes,
                       const char* key) {
  return {name, feed_with(changes), "linux", "amd64", key};
}

// A feed for another platform, asked for by a run on that platform.
ReleaseCase platform_case(const char* name, const std::string& platform, const std::string& architecture,
                          const std::string& file, const char* key) {
  // The same pair goes into the feed and into the request, so the two agree. unknown_pair is then
  // refused for linux with arm64 itself and not for a mismatch.
  const auto text = orv::updates::encode({{"schema", "1"},
                                          {"version", "1.0.30"},
                                          {"platform", platform},
                                          {"architecture", architecture},
                                          {"url", base + file},
                                          {"sha256", sha},
                                          {"bytes", "5"}});
  return {name, text, platform, architecture, key};
}

// 2147483648 bytes, 2^31, is the largest size allowed; one more gives metadata_digest, as zero
// does. The file name in url must carry the feed's version, so 1.0.31 under version 1.0.30 gives
// metadata_origin. too_long appends 16384 line feeds, which fields() would skip as empty lines, so
// that only the total size can fail. malformed_line_first also lacks keys, yet the broken line is
// what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Feeds, ReleaseRules,
    ::testing::Values(
        linux_case("good", {}, ""),
        ReleaseCase{"windows_line_ends",
                    "schema\t1\r\nversion\t1.0.30\r\nplatform\tlinux\r\narchitecture\tamd64\r\nurl\t" + base +
                        "ORV-Stream-Linux-1.0.30-amd64.deb\r\nsha256\t" + sha + "\r\nbytes\t1234\r\n",
                    "linux", "amd64", ""},
        linux_case("missing_key", {{"sha256", std::nullopt}}, "metadata_missing"),
        linux_case("eighth_key", {{"note", "hello"}}, "metadata_platform"),
        linux_case("schema_two", {{"schema", "2"}}, "metadata_platform"),
        linux_case("other_platform_in_feed", {{"platform", "windows"}}, "metadata_platform"),
        ReleaseCase{"feed_for_other_architecture", feed_with({}), "linux", "arm64", "metadata_platform"},
        linux_case("bytes_zero", {{"bytes", "0"}}, "metadata_digest"),
        linux_case("bytes_largest", {{"bytes", "2147483648"}}, ""),
        linux_case("bytes_too_many", {{"bytes", "2147483649"}}, "metadata_digest"),
        linux_case("bytes_not_a_number", {{"bytes", "12a"}}, "metadata_number"),
        linux_case("bad_version", {{"version", "1.0"}}, "metadata_version"),
        linux_case("uppercase_digest", {{"sha256", std::string(64, 'A')}}, "metadata_digest"),
        linux_case("short_digest", {{"sha256", std::string(63, 'a')}}, "metadata_digest"),
        linux_case("non_hex_digest", {{"sha256", std::string(63, 'a') + "g"}}, "metadata_digest"),
        linux_case("url_with_query", {{"url", base + "ORV-Stream-Linux-1.0.30-amd64.deb?x=1"}}, "metadata_origin"),
        linux_case("url_letter_case", {{"url", base + "orv-stream-linux-1.0.30-amd64.deb"}}, "metadata_origin"),
        linux_case("url_other_version", {{"url", base + "ORV-Stream-Linux-1.0.31-amd64.deb"}}, "metadata_origin"),
        linux_case("url_other_host", {{"url", "https://example.com/downloads/ORV-Stream-Linux-1.0.30-amd64.deb"}},
                   "metadata_origin"),
        platform_case("windows_feed", "windows", "x64", "ORV-Stream-1.0.30-x64-Setup.exe", ""),
        platform_case("macos_feed", "macos", "arm64", "ORV-Stream-for-Mac-1.0.30-macOS-arm64.dmg", ""),
        platform_case("unknown_pair", "linux", "arm64", "ORV-Stream-Linux-1.0.30-arm64.deb", "metadata_platform"),
        ReleaseCase{"malformed_line_first", "schema 1\n", "linux", "amd64", "metadata_format"},
        ReleaseCase{"too_long", feed_with({}) + std::string(16384, '\n'), "linux", "amd64", "metadata_size"}),
    [](const auto& info) { return std::string(info.param.name); });

// release() keeps the version as the feed spells it: "01.0.30" is not rewritten to "1.0.30". The
// file name in url must carry the same spelling, which is why both entries are changed.
TEST(ReleaseRecord, CopiesTheFeedValues) {
  const auto found = orv::updates::release(feed_with({{"version", "01.0.30"}, {"url", base + "ORV-Stream-Linux-01.0.30-amd64.deb"}}),
                                           "linux", "amd64");
  EXPECT_EQ(found.platform, "linux");
  EXPECT_EQ(found.architecture, "amd64");
  EXPECT_EQ(found.version, "01.0.30");
  EXPECT_EQ(found.url, base + "ORV-Stream-Linux-01.0.30-amd64.deb");
  EXPECT_EQ(found.sha256, sha);
  EXPECT_EQ(found.bytes, 1234u);
}

TEST(Encode, SortedLinesWithoutEscaping) {
  EXPECT_EQ(orv::updates::encode({}), "");
  EXPECT_EQ(orv::updates::encode({{"status", "error"}, {"error", "network"}}), "error\tnetwork\nstatus\terror\n");
  // The tab goes out as it is. fields() would refuse that line for its second tab, so tabs must be
  // kept out of values meant to be read back.
  EXPECT_EQ(orv::updates::encode({{"b", "x\ty"}, {"a", ""}}), "a\t\nb\tx\ty\n");
  const std::map<std::string, std::string> entries{{"status", "available"}, {"version", "1.0.30"}};
  EXPECT_EQ(orv::updates::fields(orv::updates::encode(entries)), entries);
}

}  // namespace
