// Entries planted in the cache directory must not redirect the updater's
// writes, and two runs on one cache directory take turns.
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "helper_fixture.h"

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

}  // namespace
}  // namespace orv::updates::testing
