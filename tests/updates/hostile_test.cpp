// Entries planted in the cache directory must not redirect the updater's
// writes, and two runs on one cache directory take turns.
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "helper_fixture.h"
#include "orv/updates/native.h"

namespace orv::updates::testing {
namespace {

constexpr uid_t another_user = 65533;

class Planted : public HelperTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Planted, LinkDoesNotRedirectTheWrite) {
  // A file the running user may write, and a link to it planted (by another
  // user where the tests can make one) before the directory became private.
  const fs::path victim = home_ / "victim";
  write_file(victim, "precious\n");
  if (::geteuid() == 0 && ::chown(victim.c_str(), unprivileged, unprivileged) != 0) FAIL() << "chown";
  make_owned_directory(cache_);
  const fs::path planted = fs::path(cache_) / GetParam();
  fs::create_symlink(victim, planted);
  if (::geteuid() == 0) ASSERT_EQ(::lchown(planted.c_str(), another_user, another_user), 0);

  publish(good_package_);
  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(state(), "status\tavailable\nversion\t1.0.30\n");
  EXPECT_FALSE(fs::is_symlink(fs::path(cache_) / "state.tsv"));
  EXPECT_FALSE(fs::is_symlink(fs::path(cache_) / "feed.tsv"));
}

INSTANTIATE_TEST_SUITE_P(Entries, Planted,
                         ::testing::Values("state.tsv.tmp", "feed.tsv.tmp", "feed.download"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& character : name) {
                             if (character == '.') character = '_';
                           }
                           return name;
                         });

TEST_F(HelperTest, LinkedLockFileFailsWithCacheLock) {
  const fs::path target = home_ / "elsewhere.lock";
  write_file(target, "");
  make_owned_directory(cache_);
  fs::create_symlink(target, fs::path(cache_) / "process.lock");
  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "cache_lock\n");
  EXPECT_EQ(state(), "error\tcache_lock\nstatus\terror\n");
}

// True when /proc/locks shows a process waiting for an flock on the inode.
bool someone_waits_for(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(suffix) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(HelperTest, SecondRunWaitsForTheLock) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  const fs::path lock_file = fs::path(cache_) / "process.lock";
  const std::string held_state = "status\theld by the first run\n";
  write_file(fs::path(cache_) / "state.tsv", held_state);

  // This test plays the first run: it holds the lock while the second starts.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(fd, &status), 0);

  Outcome second{};
  std::thread run([&] { second = check(); });
  while (!someone_waits_for(status.st_ino)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The second run is blocked on the lock and has not touched the state.
  EXPECT_EQ(read_file(fs::path(cache_) / "state.tsv"), held_state);
  ::close(fd);
  run.join();
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_EQ(state(), "status\tavailable\nversion\t1.0.30\n");
}

TEST_F(HelperTest, ConcurrentRunsLeaveAWholeState) {
  publish(good_package_);
  constexpr int runs = 6;
  std::vector<Outcome> outcomes(runs);
  std::vector<std::thread> threads;
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&, i] { outcomes[i] = i % 2 ? download() : check(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& outcome : outcomes) {
    // A download that ran before any check finds no feed yet; nothing else may fail.
    EXPECT_TRUE(outcome.status == 0 || outcome.output == "cache_read\n") << outcome.output;
  }
  const std::string final_state = state();
  EXPECT_TRUE(final_state == "status\tavailable\nversion\t1.0.30\n" ||
              final_state == "status\tready\nversion\t1.0.30\n" || final_state == "error\tcache_read\nstatus\terror\n")
      << final_state;
  for (const auto& entry : fs::directory_iterator(cache_)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    EXPECT_NE(entry.path().filename(), "package.part") << entry.path();
  }
  // Whatever order they ran in, one more check sees a consistent cache.
  ASSERT_EQ(check().status, 0);
  if (fs::exists(fs::path(cache_) / "ready.tsv")) {
    EXPECT_EQ(state(), "status\tready\nversion\t1.0.30\n");
  } else {
    EXPECT_EQ(state(), "status\tavailable\nversion\t1.0.30\n");
  }
}

// Runs that fail beside runs that succeed: a failure is recorded while its
// run still holds the lock, so it never disturbs another run's writes (two
// writers of one state file outside the lock lose each other's files).
TEST_F(HelperTest, FailingRunsLeaveTheOthersWhole) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  const std::string available = "status\tavailable\nversion\t1.0.30\n";
  const std::string refused = "error\tdowngrade\nstatus\terror\n";
  for (int round = 0; round < 8; ++round) {
    constexpr int runs = 8;
    std::vector<Outcome> outcomes(runs);
    std::vector<std::thread> threads;
    // Odd runs ask to download for a newer installed version: refused.
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back([&, i] { outcomes[i] = i % 2 ? download("9.9.9") : check(); });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < runs; ++i) {
      EXPECT_EQ(outcomes[i].status, i % 2 ? 1 : 0) << "round " << round << ", run " << i;
      EXPECT_EQ(outcomes[i].output, i % 2 ? "downgrade\n" : "") << "round " << round << ", run " << i;
    }
    const std::string final_state = state();
    EXPECT_TRUE(final_state == available || final_state == refused) << final_state;
    for (const auto& entry : fs::directory_iterator(cache_)) EXPECT_NE(entry.path().extension(), ".tmp");
    if (HasFailure()) return;
  }
}

// What is planted in the cache directory, and what a command must make of it.
struct PlantedEntry {
  const char* name;
  friend void PrintTo(const PlantedEntry& c, std::ostream* os) { *os << c.name; }
  const char* file;     // the entry's name in the cache
  const char* kind;     // "fifo", "zero" (a link to /dev/zero), "foreign" (a regular file of root's)
  bool ready_package;   // a verified package is downloaded first
  const char* command;  // "check", "download" or "apply"
  int status;
  std::string output;
  std::string state;
  bool removed;  // the entry is gone afterwards
};

class PlantedEntries : public HelperTest, public ::testing::WithParamInterface<PlantedEntry> {};

TEST_P(PlantedEntries, CountAsAbsentAndNeverHang) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries of other users";
  const PlantedEntry& c = GetParam();
  publish(good_package_);
  make_owned_directory(cache_);
  if (c.ready_package) {
    ASSERT_EQ(check().status, 0);
    ASSERT_EQ(download().status, 0);
  }
  const fs::path entry = fs::path(cache_) / c.file;
  fs::remove(entry);
  const std::string kind = c.kind;
  if (kind == "fifo") {
    ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
    ASSERT_EQ(::lchown(entry.c_str(), unprivileged, unprivileged), 0);
  } else if (kind == "zero") {
    fs::create_symlink("/dev/zero", entry);
    ASSERT_EQ(::lchown(entry.c_str(), unprivileged, unprivileged), 0);
  } else {
    write_file(entry, read_file(feed_file()));  // the right text, but not the user's file
  }
  // A run that hangs is killed after 30 seconds (and fails the test).
  std::vector<std::string> arguments{c.command, "linux", "amd64", older, cache_};
  if (std::string(c.command) == "apply") arguments.insert(arguments.end(), {ended_pid(), "/usr/bin/orv-stream"});
  std::vector<std::string> command{"/usr/bin/timeout", "-s", "KILL", "30", ORV_UPDATE_HELPER};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Outcome outcome{};
  outcome.status = native::run(as_user(command), &outcome.output);
  EXPECT_EQ(outcome.status, c.status) << outcome.output;
  EXPECT_EQ(outcome.output, c.output);
  EXPECT_EQ(state(), c.state);
  EXPECT_EQ(!fs::exists(fs::symlink_status(entry)), c.removed);
}

const std::string available = "status\tavailable\nversion\t1.0.30\n";

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedEntries,
    ::testing::Values(
        PlantedEntry{"ready_fifo", "ready.tsv", "fifo", false, "check", 0, "", available, true},
        PlantedEntry{"ready_link_to_dev_zero", "ready.tsv", "zero", false, "check", 0, "", available, true},
        PlantedEntry{"ready_of_another_user", "ready.tsv", "foreign", true, "check", 0, "", available, true},
        PlantedEntry{"feed_fifo", "feed.tsv", "fifo", false, "download", 1, "cache_read\n",
                     "error\tcache_read\nstatus\terror\n", false},
        PlantedEntry{"apply_ready_fifo", "ready.tsv", "fifo", true, "apply", 1, "cache_read\n",
                     "error\tcache_read\nstatus\terror\n", false},
        PlantedEntry{"apply_package_fifo", "package.deb", "fifo", true, "apply", 1, "checksum\n",
                     "error\tchecksum\nstatus\terror\n", false},
        PlantedEntry{"lock_fifo", "process.lock", "fifo", false, "check", 1, "cache_lock\n",
                     "error\tcache_lock\nstatus\terror\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HelperTest, SwappingTheCacheDirectoryRedirectsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // A curl laid over /usr/bin/curl that first swaps the cache directory for
  // a link to another folder of the user's (as someone who may write in the
  // parent folder could, between the updater's check and its download), then
  // runs the real curl.
  const fs::path bin = scratch_->path() / "bin";
  fs::create_directories(bin);
  fs::copy_file("/usr/bin/curl", bin / "curl.real");
  write_file(bin / "curl",
             "#!/bin/sh\n"
             "mv \"$ORV_TEST_CACHE\" \"$ORV_TEST_CACHE.moved\" && ln -s \"$ORV_TEST_VICTIM\" \"$ORV_TEST_CACHE\" || exit 99\n"
             "exec /usr/bin/curl.real \"$@\"\n");
  fs::permissions(bin / "curl", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  const fs::path victim = home_ / "victim";
  make_owned_directory(victim);
  write_file(victim / "feed.download", "precious\n");
  if (::chown((victim / "feed.download").c_str(), unprivileged, unprivileged) != 0) FAIL() << "chown";
  make_owned_directory(cache_);
  make_owned_directory(fs::path(cache_).parent_path());
  publish(good_package_);

  ::setenv("ORV_TEST_CACHE", cache_.c_str(), 1);
  ::setenv("ORV_TEST_VICTIM", victim.c_str(), 1);
  std::vector<std::string> command{ORV_IN_NAMESPACE, bin.string()};
  const auto user_command = as_user({ORV_UPDATE_HELPER, "check", "linux", "amd64", older, cache_});
  command.insert(command.end(), user_command.begin(), user_command.end());
  Outcome outcome{};
  outcome.status = native::run(command, &outcome.output);
  ::unsetenv("ORV_TEST_CACHE");
  ::unsetenv("ORV_TEST_VICTIM");
  if (outcome.status == 77) GTEST_SKIP() << outcome.output;

  EXPECT_EQ(outcome.status, 0) << outcome.output;
  ASSERT_TRUE(fs::is_symlink(cache_)) << "the stand-in did not swap the directory";
  EXPECT_EQ(read_file(victim / "feed.download"), "precious\n") << "the download followed the swapped path";
  std::vector<std::string> in_victim;
  for (const auto& entry : fs::directory_iterator(victim)) in_victim.push_back(entry.path().filename().string());
  EXPECT_EQ(in_victim, std::vector<std::string>{"feed.download"});
  // Everything happened in the directory that was checked, wherever it is now.
  EXPECT_EQ(read_file(cache_ + ".moved/state.tsv"), available);
  EXPECT_EQ(read_file(cache_ + ".moved/feed.tsv"), read_file(feed_file()));
}

}  // namespace
}  // namespace orv::updates::testing
