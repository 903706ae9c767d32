// `check` against the loopback update service: what each feed leads to.
#include <functional>

#include <ostream>

#include "helper_fixture.h"
#include "orv/updates/endpoints.h"

namespace orv::updates::testing {
namespace {

// Stands in the cache before each check, so that a replaced feed.tsv can be told from one left
// alone.
const std::string previous_feed = "kept\tfrom an earlier check\n";

// The full text of the state file after a failure: error_state("network") is
// "error\tnetwork\nstatus\terror\n".
std::string error_state(const std::string& key) { return "error\t" + key + "\nstatus\terror\n"; }

// One row of the table: how to alter a good feed, and the exit status, state text and feed copy
// that must follow.
struct FeedCase {
  const char* name;
  // GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of
  // the struct.
  friend void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }
  // Edits the good feed's entries; returns the text to serve (or "" to serve nothing).
  std::function<std::string(std::map<std::string, std::string>&)> serve;
  int status;
  std::string state;
  bool feed_kept;  // feed.tsv still holds the earlier content
};

// Serves the good feed as it is, in the form that FeedCase::serve expects.
std::string encoded(std::map<std::string, std::string>& entries) { return encode(entries); }

class CheckFeeds : public HelperTest, public ::testing::WithParamInterface<FeedCase> {};

// Runs one check against the altered feed and compares all it leaves behind: exit status, state
// file, cached feed and printed output.
TEST_P(CheckFeeds, StateAndFeedCopy) {
  const FeedCase& c = GetParam();
  // The package is published apart from the feed, so that an empty text can stand for a service
  // without a feed.
  publish(good_package_, offered, std::nullopt, false);
  auto entries = feed_entries(good_package_, offered);
  const std::string text = c.serve(entries);
  if (!text.empty()) publish_feed(text);
  make_owned_directory(cache_);
  write_file(fs::path(cache_) / "feed.tsv", previous_feed);

  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, c.status) << outcome.output;
  EXPECT_EQ(state(), c.state);
  const std::string feed_copy = read_file(fs::path(cache_) / "feed.tsv");
  // An accepted feed is copied byte for byte, line ends and padding included; a refused one must
  // not disturb the earlier copy.
  EXPECT_EQ(feed_copy, c.feed_kept ? previous_feed : text);
  if (c.status != 0) {
    // "error\t" takes six characters, so the key runs from there to the first newline. For
    // "error\tnetwork\n" the newline is at 13, which leaves 7 characters, "network".
    const auto key = c.state.substr(6, c.state.find('\n') - 6);
    EXPECT_EQ(outcome.output, key + "\n");
  } else {
    EXPECT_EQ(outcome.output, "");
  }
}

// Replaces the value of a key, or adds the key when the feed lacks it, as "notes" does in the
// eighth_key case.
std::string with(std::map<std::string, std::string>& entries, const std::string& key, const std::string& value) {
  entries[key] = value;
  return encode(entries);
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, CheckFeeds,
    ::testing::Values(
        FeedCase{"newer_release", encoded, 0, "status\tavailable\nversion\t1.0.30\n", false},
        FeedCase{"windows_line_ends",
                 [](auto& entries) {
                   // Written out by hand because these lines end in a carriage return and a
                   // newline; the parsed version must come out without the carriage return.
                   std::string text;
                   for (const auto& [key, value] : entries) text += key + "\t" + value + "\r\n";
                   return text;
                 },
                 0, "status\tavailable\nversion\t1.0.30\n", false},
        FeedCase{"padded_to_the_limit",
                 [](auto& entries) {
                   std::string text = encode(entries);
                   // Fills the feed with empty lines to exactly 16384 bytes, the largest size
                   // accepted. A 400-byte feed would get 15984 newlines; the text must not already
                   // be longer, or the unsigned subtraction wraps.
                   return text + std::string(16384 - text.size(), '\n');
                 },
                 0, "status\tavailable\nversion\t1.0.30\n", false},
        FeedCase{"same_release_as_installed",
                 [](auto& entries) {
                   // The file name in the URL contains the version, so both entries change
                   // together and the feed stays consistent.
                   entries["version"] = older;
                   entries["url"] = std::string(download_base_url) + "ORV-Stream-Linux-1.0.29-amd64.deb";
                   return encode(entries);
                 },
                 0, "status\tcurrent\nversion\t1.0.29\n", false},
        FeedCase{"older_release",
                 [](auto& entries) {
                   // An older offer is no error: the state is "current" and names the version in
                   // the feed, 1.0.2, not the installed one.
                   entries["version"] = "1.0.2";
                   entries["url"] = std::string(download_base_url) + "ORV-Stream-Linux-1.0.2-amd64.deb";
                   return encode(entries);
                 },
                 0, "status\tcurrent\nversion\t1.0.2\n", false},
        FeedCase{"line_without_tab", [](auto& entries) { return encode(entries) + "stray line\n"; }, 1,
                 error_state("metadata_format"), true},
        FeedCase{"control_byte_in_value", [](auto& entries) { return with(entries, "bytes", "1\x01"); }, 1,
                 error_state("metadata_format"), true},
        FeedCase{"duplicate_key", [](auto& entries) { return encode(entries) + "schema\t1\n"; }, 1,
                 error_state("metadata_duplicate"), true},
        FeedCase{"missing_key",
                 [](auto& entries) {
                   // The other entries stay valid, so the absent key is the sole reason to fail.
                   entries.erase("bytes");
                   return encode(entries);
                 },
                 1, error_state("metadata_missing"), true},
        FeedCase{"eighth_key", [](auto& entries) { return with(entries, "notes", "x"); }, 1,
                 error_state("metadata_platform"), true},
        FeedCase{"other_schema", [](auto& entries) { return with(entries, "schema", "2"); }, 1,
                 error_state("metadata_platform"), true},
        FeedCase{"other_architecture", [](auto& entries) { return with(entries, "architecture", "arm64"); }, 1,
                 error_state("metadata_platform"), true},
        FeedCase{"bytes_not_a_number", [](auto& entries) { return with(entries, "bytes", "12a"); }, 1,
                 error_state("metadata_number"), true},
        FeedCase{"version_two_parts", [](auto& entries) { return with(entries, "version", "1.1"); }, 1,
                 error_state("metadata_version"), true},
        FeedCase{"uppercase_digest",
                 [](auto& entries) { return with(entries, "sha256", std::string(64, 'F')); }, 1,
                 error_state("metadata_digest"), true},
        FeedCase{"bytes_zero", [](auto& entries) { return with(entries, "bytes", "0"); }, 1,
                 error_state("metadata_digest"), true},
        FeedCase{"url_elsewhere",
                 [](auto& entries) { return with(entries, "url", "https://elsewhere.test/downloads/x.deb"); }, 1,
                 error_state("metadata_origin"), true},
        FeedCase{"url_with_query",
                 [](auto& entries) { return with(entries, "url", entries["url"] + "?mirror=1"); }, 1,
                 error_state("metadata_origin"), true},
        FeedCase{"one_byte_over_the_limit",
                 [](auto& entries) {
                   // One byte more than the padded case above. The content would still parse, so
                   // the size alone causes the failure, and it is reported under the same key as
                   // an absent feed.
                   std::string text = encode(entries);
                   return text + std::string(16385 - text.size(), '\n');
                 },
                 1, error_state("network"), true},
        FeedCase{"no_feed_published", [](auto&) { return std::string(); }, 1, error_state("network"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperTest, RedirectedFeedFailsWithNetwork) {
  // The redirect target is a good feed on the same service; following it
  // would succeed, so only the refusal of redirects makes this fail.
  const std::string text = publish(good_package_);
  // url_path gives a path with a leading slash. It is cut off below because joining an absolute
  // path to docroot_ would discard docroot_.
  const std::string moved = url_path(std::string(feed_base_url)) + "moved.tsv";
  write_file(docroot_ / moved.substr(1), text);
  // The redirect is set up by a file beside the feed, with ".redirect" added to its name and the
  // target URL as its content.
  write_file(feed_file().string() + ".redirect", std::string(feed_base_url) + "moved.tsv");
  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "network\n");
  EXPECT_EQ(state(), error_state("network"));
  // Shows that the target was not even asked for, which the error key alone would not prove.
  EXPECT_EQ(requests(moved), 0);
}

// The feed and the package still match the ready record here; it has to go because the release is
// no longer newer than the installed one.
TEST_F(HelperTest, CurrentReleaseRemovesAStaleReadyRecord) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  ASSERT_EQ(download().status, 0);
  // Without this the last expectation would also pass if no record had ever been written.
  ASSERT_TRUE(fs::exists(fs::path(cache_) / "ready.tsv"));
  // The application was updated by other means: the offered release is now the installed one.
  const Outcome outcome = check(offered);
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(state(), "status\tcurrent\nversion\t1.0.30\n");
  EXPECT_FALSE(fs::exists(fs::path(cache_) / "ready.tsv"));
}

}  // namespace
}  // namespace orv::updates::testing
