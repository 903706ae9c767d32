// Command lines and start-up checks of orv-update-helper.
#include <unistd.h>

#include <ostream>

#include "helper_fixture.h"

namespace orv::updates::testing {
namespace {

// One command line with its expected exit status, exact output and whether the run got as far as
// creating the cache.
struct StartCase {
  const char* name;
  friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> arguments;  // "CACHE" and "HOME" are replaced
  int status;
  std::string output;
  bool cache_created;
};

class StartUp : public HelperTest, public ::testing::WithParamInterface<StartCase> {};

// Each row runs the helper once in a home that also holds a symbolic link with an acceptable cache
// name, then checks what the run left on disk.
TEST_P(StartUp, StatusOutputAndCache) {
  const StartCase& c = GetParam();
  // A symbolic link named like a cache directory, pointing at a real one.
  const fs::path real = home_ / "real";
  make_owned_directory(real);
  make_owned_directory(home_ / "links" / "updates");
  fs::create_symlink(real, home_ / "links" / "updates" / "linux-amd64");

  std::vector<std::string> arguments;
  for (const auto& argument : c.arguments) {
    std::string text = argument;
    // HOME is replaced wherever it first occurs inside an argument, so "HOME/updates/linux-x64"
    // keeps its tail, while CACHE counts only as the whole argument.
    if (const auto at = text.find("HOME"); at != std::string::npos) text.replace(at, 4, home_.string());
    if (text == "CACHE") text = cache_;
    arguments.push_back(text);
  }
  const Outcome outcome = user(arguments);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.output, c.output);
  // Looking at the parent directory also catches a run that created only part of the cache path.
  EXPECT_EQ(fs::exists(home_ / "updates"), c.cache_created);
  // A helper that followed the link would leave its files in the real directory, even if it then
  // reported an error.
  EXPECT_TRUE(fs::is_empty(real));
  // The rows that expect a cache all end in a usage error, so the lock file must exist but no
  // state may have been written.
  if (c.cache_created) {
    EXPECT_TRUE(fs::exists(fs::path(cache_) / "process.lock"));
    EXPECT_FALSE(fs::exists(fs::path(cache_) / "state.tsv"));
  }
}

// Status 2 marks a wrong command line and status 1 a refusal, mostly with a code on its own line.
// The rows also fix the order of the checks: a bad version, path or platform leaves no cache,
// whereas a wrong command name or count with a valid cache argument is reported only after the
// cache exists. In linux_arm64 the path agrees with the platform arguments, so it is the platform
// itself that is refused.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, StartUp,
    ::testing::Values(
        StartCase{"no_command", {}, 2, "", false},
        StartCase{"unknown_short_command", {"status", "x"}, 2, "", false},
        StartCase{"check_with_three", {"check", "linux", "amd64", "1.0.29"}, 2, "", false},
        StartCase{"install_linux_with_two", {"install-linux", "1.0.30", "x"}, 2, "", false},
        StartCase{"check_with_six", {"check", "linux", "amd64", "1.0.29", "CACHE", "1", "x"}, 2, "", true},
        StartCase{"apply_with_four", {"apply", "linux", "amd64", "1.0.29", "CACHE"}, 2, "", true},
        StartCase{"unknown_command_with_four", {"status", "linux", "amd64", "1.0.29", "CACHE"}, 2, "", true},
        StartCase{"apply_admin", {"apply-admin", "linux", "amd64", "1.0.29", "CACHE"}, 1, "", false},
        StartCase{"apply_admin_with_six", {"apply-admin", "linux", "amd64", "1.0.29", "CACHE", "1", "x"}, 1, "", false},
        StartCase{"malformed_current", {"check", "linux", "amd64", "1.0", "CACHE"}, 1, "metadata_version\n", false},
        StartCase{"current_not_a_number", {"check", "linux", "amd64", "1.x.0", "CACHE"}, 1, "metadata_number\n",
                  false},
        StartCase{"relative_cache", {"check", "linux", "amd64", "1.0.29", "updates/linux-amd64"}, 1,
                  "cache_path\n", false},
        StartCase{"symlinked_cache", {"check", "linux", "amd64", "1.0.29", "HOME/links/updates/linux-amd64"}, 1,
                  "cache_path\n", false},
        StartCase{"trailing_separator", {"check", "linux", "amd64", "1.0.29", "HOME/updates/linux-amd64/"}, 1,
                  "cache_path\n", false},
        StartCase{"other_last_component", {"check", "linux", "amd64", "1.0.29", "HOME/updates/linux-x64"}, 1,
                  "cache_path\n", false},
        StartCase{"parent_not_updates", {"check", "linux", "amd64", "1.0.29", "HOME/update/linux-amd64"}, 1,
                  "cache_path\n", false},
        StartCase{"windows_cache", {"check", "windows", "x64", "1.0.29", "HOME/updates/windows-x64"}, 1,
                  "metadata_platform\n", false},
        StartCase{"macos_cache", {"download", "macos", "arm64", "1.0.29", "HOME/updates/macos-arm64"}, 1,
                  "metadata_platform\n", false},
        StartCase{"linux_arm64", {"check", "linux", "arm64", "1.0.29", "HOME/updates/linux-arm64"}, 1,
                  "metadata_platform\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal has to come before the cache is touched, hence the check that no updates directory
// appears.
TEST_F(HelperTest, UserCommandsRefuseRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to show the refusal";
  const Outcome outcome = direct({"check", "linux", "amd64", older, cache_});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "authorization\n");
  EXPECT_FALSE(fs::exists(home_ / "updates"));
}

// One argument is the right count, as two give status 2 in the table above, so status 1 here comes
// from the refusal and not from the usage check.
TEST_F(HelperTest, AdministratorSideRefusesOtherUsers) {
  const Outcome outcome = user({"install-linux", offered});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "");
}

// A cache directory that already exists with mode 0777 must be tightened to 0700, and the files in
// it must be 0600. The check has to succeed first, or the files would not be there to inspect.
// Masking with perms::all leaves the set-id and sticky bits out of the comparison.
TEST_F(HelperTest, CacheDirectoryBecomesPrivate) {
  make_owned_directory(cache_);
  fs::permissions(cache_, fs::perms::all);
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  EXPECT_EQ(fs::status(cache_).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {"state.tsv", "feed.tsv", "process.lock"}) {
    EXPECT_EQ(fs::status(fs::path(cache_) / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

// Loose permissions on the user's own directory are repaired, as the test above shows, but a
// directory with another owner is refused. Without root the directory would belong to the test
// user and the case would not arise, hence the skip.
TEST_F(HelperTest, ForeignCacheDirectoryFailsWithCachePermissions) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by someone else";
  fs::create_directories(cache_);  // owned by root, not by the user running the command
  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "cache_permissions\n");
  EXPECT_FALSE(fs::exists(fs::path(cache_) / "state.tsv"));
}

}  // namespace
}  // namespace orv::updates::testing
