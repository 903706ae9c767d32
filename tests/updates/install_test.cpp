// The administrator side for real: `apply` elevates through /usr/bin/pkexec
// (a stand-in laid over it in a private mount namespace, since nobody can
// authenticate here) and `install-linux` installs the test package with the
// real apt-get. Everything installed is removed again.
#include <atomic>
#include <csignal>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

#include "helper_fixture.h"
#include "orv/updates/endpoints.h"
#include "orv/updates/native.h"

namespace orv::updates::testing {
namespace {

std::set<std::string> staging_directories() {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator("/var/tmp")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("orv-update-", 0) == 0) names.insert(name);
  }
  return names;
}

std::string installed_version() {
  std::string output;
  const int status = native::run(
      {"/usr/bin/dpkg-query", "-W", "-f", "${Status}|${Version}", "orv-stream-host"}, &output);
  if (status != 0 || output.rfind("install ok installed|", 0) != 0) return "";
  return output.substr(output.find('|') + 1);
}

// Purges the test package when the test ends, whatever happened.
struct Purge {
  ~Purge() { native::run({"/usr/bin/dpkg", "--purge", "orv-stream-host"}); }
};

class Install : public HelperTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the administrator side runs only as root";
    HelperTest::SetUp();
    lock_ = std::make_unique<DpkgLock>();
    if (!installed_version().empty()) {
      lock_.reset();
      GTEST_SKIP() << "orv-stream-host is installed on this machine; not touching it";
    }
  }
  void TearDown() override {
    lock_.reset();
    HelperTest::TearDown();
  }

  // /usr/bin as the namespace sees it: the pkexec stand-in (set-user-ID root)
  // and the updater at its installed path.
  fs::path overlay() {
    const fs::path directory = scratch_->path() / "bin";
    fs::create_directories(directory);
    fs::copy_file(ORV_PKEXEC_STAND_IN, directory / "pkexec");
    fs::copy_file(ORV_UPDATE_HELPER, directory / "orv-update-helper");
    EXPECT_EQ(::chown((directory / "pkexec").c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod((directory / "pkexec").c_str(), 04755), 0);
    EXPECT_EQ(::chmod((directory / "orv-update-helper").c_str(), 0755), 0);
    return directory;
  }

  Outcome apply_in_namespace(const std::string& pid) {
    std::vector<std::string> command{ORV_IN_NAMESPACE, overlay().string()};
    const auto user_command = as_user({"/usr/bin/orv-update-helper", "apply", "linux", "amd64", older, cache_, pid,
                                       "/usr/bin/orv-stream"});
    command.insert(command.end(), user_command.begin(), user_command.end());
    Outcome outcome{};
    outcome.status = native::run(command, &outcome.output);
    return outcome;
  }

  std::unique_ptr<DpkgLock> lock_;
};

// The process id of a running `apply` on this cache directory, or 0.
pid_t find_apply(const std::string& cache) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command_line;
    try {
      command_line = read_file(entry.path() / "cmdline");
    } catch (const std::exception&) {
      continue;
    }
    const std::string program = std::string("/usr/bin/orv-update-helper") + '\0' + "apply" + '\0';
    if (command_line.rfind(program, 0) == 0 && command_line.find(cache) != std::string::npos) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return 0;
}

// True when the process is inside a sleep system call (nanosleep or clock_nanosleep).
bool sleeping(pid_t pid) {
  try {
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind("35 ", 0) == 0 || call.rfind("230 ", 0) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(Install, ApplyWaitsForTheApplicationThenInstalls) {
  const Purge purge;
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  ASSERT_EQ(download().status, 0);
  const auto before = staging_directories();

  // The running application. The pkexec stand-in refuses to elevate while it
  // is alive, so an apply that did not wait would fail.
  const pid_t application = ::fork();
  if (application == 0) {
    for (;;) ::pause();
  }
  ASSERT_GT(application, 0);
  ::setenv("ORV_STAND_IN_AFTER", std::to_string(application).c_str(), 1);
  Outcome outcome{};
  std::atomic<bool> finished{false};
  std::thread run([&] {
    outcome = apply_in_namespace(std::to_string(application));
    finished = true;
  });
  // Once apply has been seen waiting between two liveness tests, the application exits.
  bool seen_waiting = false;
  while (!finished && !seen_waiting) {
    const pid_t apply = find_apply(cache_);
    seen_waiting = apply != 0 && sleeping(apply);
    if (!seen_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(application, SIGKILL);
  int status;
  ::waitpid(application, &status, 0);
  run.join();
  ::unsetenv("ORV_STAND_IN_AFTER");
  if (outcome.status == 77) GTEST_SKIP() << outcome.output;
  EXPECT_TRUE(seen_waiting) << "apply ended without waiting: " << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(state(), "status\tcurrent\nversion\t1.0.30\n");
  EXPECT_FALSE(fs::exists(fs::path(cache_) / "ready.tsv"));
  EXPECT_EQ(installed_version(), offered);
  EXPECT_EQ(read_file("/usr/share/orv-stream-host/release"), "1.0.30\n");
  EXPECT_EQ(staging_directories(), before);
  // The administrator side fetched the feed and the package again itself.
  EXPECT_EQ(requests(url_path(std::string(feed_base_url)) + "linux-amd64.tsv"), 2);
}

TEST_F(Install, RefusedAuthorizationKeepsTheReadyPackage) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  ASSERT_EQ(download().status, 0);
  ::setenv("ORV_STAND_IN_REFUSE", "1", 1);
  const Outcome outcome = apply_in_namespace(ended_pid());
  ::unsetenv("ORV_STAND_IN_REFUSE");
  if (outcome.status == 77) GTEST_SKIP() << outcome.output;
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "authorization\n");
  EXPECT_EQ(state(), "error\tauthorization\nstatus\terror\n");
  EXPECT_TRUE(fs::exists(fs::path(cache_) / "ready.tsv"));
  EXPECT_EQ(installed_version(), "");
}

struct AdminCase {
  const char* name;
  friend void PrintTo(const AdminCase& c, std::ostream* os) { *os << c.name; }
  std::string version;
  const char* package_version;  // control field of the served package
  int status;
  std::string output;
};

class AdministratorSide : public Install, public ::testing::WithParamInterface<AdminCase> {};

TEST_P(AdministratorSide, FailsCleanly) {
  const AdminCase& c = GetParam();
  const fs::path served = build_package(scratch_->path(), "orv-stream-host", c.package_version, "amd64");
  publish(served);
  const auto before = staging_directories();
  const Outcome outcome = direct({"install-linux", c.version});
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.output, c.output);
  EXPECT_EQ(staging_directories(), before);
  EXPECT_EQ(installed_version(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, AdministratorSide,
    ::testing::Values(AdminCase{"release_changed", "1.0.31", "1.0.30", 1, "release_changed\n"},
                      AdminCase{"same_order_other_text", "01.0.30", "1.0.30", 1, "release_changed\n"},
                      AdminCase{"malformed_version", "1.0", "1.0.30", 1, "metadata_version\n"},
                      AdminCase{"package_identity", "1.0.30", "1.0.31", 1, "package_identity\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::updates::testing
