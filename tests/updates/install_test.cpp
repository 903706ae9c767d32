// The administrator side for real: `apply` elevates through /usr/bin/pkexec
// (a stand-in laid over it in a private mount namespace, since nobody can
// authenticate here) and `install-linux` installs the test package with the
// real apt-get. The administrator side takes no proxy or CA from anyone, so
// it reaches the update service as a real machine would: inside a private
// network namespace whose /etc/hosts names the service's address and whose
// CA bundle is the test CA. Everything installed is removed again.
#include <atomic>
#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <map>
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

// Purges the test package, also one a killed tool left half-installed.
void purge() { native::run({"/usr/bin/dpkg", "--purge", "--force-remove-reinstreq", "orv-stream-host"}); }

int apt_get_check() { return native::run({"/usr/bin/apt-get", "check"}); }

extern "C" char** environ;

class Install : public HelperTest {
 protected:
  static void SetUpTestSuite() {
    HelperTest::SetUpTestSuite();
    if (::geteuid() != 0) return;
    network_ = std::make_unique<NetworkNamespace>();
    if (!network_->valid()) return;
    hosts_ = suite_->path() / "hosts";
    write_file(hosts_, "127.0.0.1 localhost\n127.0.0.1 " + url_host(std::string(feed_base_url)) + "\n");
    real_service_ = std::make_unique<Service>(docroot_, certificates_, log_, network_.get(), "127.0.0.1",
                                              url_port(std::string(feed_base_url)));
  }
  static void TearDownTestSuite() {
    real_service_.reset();
    network_.reset();
    HelperTest::TearDownTestSuite();
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the administrator side runs only as root";
    HelperTest::SetUp();
    if (!network_->valid()) GTEST_SKIP() << "no private network namespace here";
    lock_ = std::make_unique<DpkgLock>();
    if (!installed_version().empty()) {
      lock_.reset();
      GTEST_SKIP() << "orv-stream-host is installed on this machine; not touching it";
    }
    owns_package_state_ = true;
  }
  void TearDown() override {
    if (owns_package_state_) purge();  // on every path, so a failure leaves the next test a clean machine
    lock_.reset();
    HelperTest::TearDown();
  }

  // /usr/bin as the namespace sees it: the pkexec stand-in (set-user-ID root)
  // and the updater at its installed path.
  fs::path overlay() {
    const fs::path directory = scratch_->path() / "bin";
    if (fs::exists(directory)) return directory;
    fs::create_directories(directory);
    fs::copy_file(ORV_PKEXEC_STAND_IN, directory / "pkexec");
    fs::copy_file(ORV_UPDATE_HELPER, directory / "orv-update-helper");
    EXPECT_EQ(::chown((directory / "pkexec").c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod((directory / "pkexec").c_str(), 04755), 0);
    EXPECT_EQ(::chmod((directory / "orv-update-helper").c_str(), 0755), 0);
    return directory;
  }

  // A command line run inside the namespaces, as this process's user.
  std::vector<std::string> inside(const std::vector<std::string>& command) {
    std::vector<std::string> line{ORV_IN_NAMESPACE, "--net",   network_->path(), "--bind", hosts_.string(),
                                  "/etc/hosts",     "--bind",  certificates_.ca.string(),
                                  "/etc/ssl/certs/ca-certificates.crt",                    overlay().string()};
    line.insert(line.end(), command.begin(), command.end());
    return line;
  }

  Outcome apply_in_namespace(const std::string& pid) {
    Outcome outcome{};
    outcome.status = native::run(inside(as_user({"/usr/bin/orv-update-helper", "apply", "linux", "amd64", older,
                                                 cache_, pid, "/usr/bin/orv-stream"})),
                                 &outcome.output);
    return outcome;
  }
  // The administrator side started by root directly.
  Outcome administrator(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{"/usr/bin/orv-update-helper"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Outcome outcome{};
    outcome.status = native::run(inside(command), &outcome.output);
    return outcome;
  }

  static inline std::unique_ptr<NetworkNamespace> network_;
  static inline std::unique_ptr<Service> real_service_;
  static inline fs::path hosts_;
  std::unique_ptr<DpkgLock> lock_;
  bool owns_package_state_ = false;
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
  const Outcome outcome = administrator({"install-linux", c.version});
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

// Variables set for one scope and restored afterwards.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Install, TheAdministratorSideTakesNothingFromItsCaller) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  ASSERT_EQ(download().status, 0);

  // An impostor update service inside the namespace, with its own CA, serving
  // its own package for the same release, and an apt configuration with a
  // hook: all named by the caller's environment, which the pkexec stand-in
  // hands down as "sudo -E" or a lax policy would.
  const fs::path impostor = scratch_->path() / "impostor";
  const fs::path impostor_docroot = impostor / "docroot";
  const fs::path impostor_log = impostor / "requests.log";
  fs::create_directories(impostor_docroot);
  write_file(impostor_log, "");
  const Certificates impostor_certificates = make_certificates(impostor, url_host(std::string(feed_base_url)));
  const fs::path forged = build_package(impostor, "orv-stream-host", offered, "amd64", "impostor\n");
  const fs::path served = impostor_docroot / url_path(std::string(download_base_url)).substr(1) /
                          release_file_name("linux", "amd64", offered);
  fs::create_directories(served.parent_path());
  fs::copy_file(forged, served);
  write_file(impostor_docroot / url_path(std::string(feed_base_url)).substr(1) / "linux-amd64.tsv",
             feed_text(feed_entries(forged, offered)));
  const Service impostor_service(impostor_docroot, impostor_certificates, impostor_log, network_.get());
  const fs::path marker = impostor / "hook-ran";
  const fs::path apt_config = impostor / "apt.conf";
  write_file(apt_config, "DPkg::Pre-Invoke {\"/usr/bin/touch " + marker.string() + "\";};\n");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(impostor_service.port());

  Outcome outcome{};
  {
    const ScopedEnvironment hostile({{"https_proxy", proxy},
                                     {"HTTPS_PROXY", proxy},
                                     {"CURL_CA_BUNDLE", impostor_certificates.ca.string()},
                                     {"APT_CONFIG", apt_config.string()}});
    outcome = apply_in_namespace(ended_pid());
  }
  if (outcome.status == 77) GTEST_SKIP() << outcome.output;
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(installed_version(), offered);
  EXPECT_EQ(read_file("/usr/share/orv-stream-host/release"), "1.0.30\n") << "the impostor's package was installed";
  EXPECT_EQ(read_file(impostor_log), "") << "the administrator side went through the caller's proxy";
  EXPECT_FALSE(fs::exists(marker)) << "the caller's apt configuration ran its hook as root";
}

// The pids of the processes below `ancestor` whose command line contains `text`.
std::vector<pid_t> descendants_running(pid_t ancestor, const std::string& text) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    try {
      const std::string stat = read_file(entry.path() / "stat");
      const auto after_name = stat.rfind(')');
      // "pid (comm) state ppid ..."
      const pid_t parent = static_cast<pid_t>(std::stol(stat.substr(after_name + 4)));
      parents[static_cast<pid_t>(std::stol(name))] = parent;
    } catch (const std::exception&) {
    }
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parents) {
    bool below = false;
    for (pid_t up = parent; up > 1 && !below; up = parents.count(up) ? parents[up] : 0) below = up == ancestor;
    if (!below) continue;
    try {
      if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos) found.push_back(pid);
    } catch (const std::exception&) {
    }
  }
  return found;
}

TEST_F(Install, TheInstallationRunsToItsEndWhateverTheCallerDoes) {
  // A package whose preinst takes a while: the caller interferes while dpkg
  // is in the middle of unpacking it.
  publish(build_package(scratch_->path(), "orv-stream-host", offered, "amd64", "", "sleep 2"));
  const auto before = staging_directories();
  const auto command = inside({"/usr/bin/orv-update-helper", "install-linux", offered});
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);  // the caller's process group, apart from the test's
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ASSERT_GT(leader, 0);
  ::setpgid(leader, leader);
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::seconds(90);
  bool interfered = false;
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(leader, &status, WNOHANG)) == 0 && clock::now() < deadline) {
    if (!interfered && !descendants_running(leader, "preinst").empty()) {
      ::kill(-leader, SIGINT);
      ::kill(-leader, SIGHUP);
      ::kill(-leader, SIGTERM);
      interfered = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    ::kill(-leader, SIGKILL);
    ::waitpid(leader, &status, 0);
    FAIL() << "install-linux did not end within 90 seconds";
  }
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 77) << "no namespaces here";
  EXPECT_TRUE(interfered) << "dpkg's preinst was never seen running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(installed_version(), offered);
  EXPECT_EQ(apt_get_check(), 0) << "the package system must stay usable";
  EXPECT_EQ(staging_directories(), before);
}

TEST_F(Install, LeftoversOfEarlierRunsAreRemoved) {
  // A folder of a run that was killed (older than the next run, owned by
  // root, named from the template), and look-alikes that must stay.
  char leftover[] = "/var/tmp/orv-update-XXXXXX";
  ASSERT_NE(::mkdtemp(leftover), nullptr);
  write_file(fs::path(leftover) / "package.deb", "partial");
  const fs::path users = "/var/tmp/orv-update-user01";
  const fs::path longer = "/var/tmp/orv-update-longer1";
  const fs::path link = "/var/tmp/orv-update-link01";
  fs::create_directory(users);
  ASSERT_EQ(::chown(users.c_str(), unprivileged, unprivileged), 0);
  fs::create_directory(longer);
  fs::create_directory_symlink(scratch_->path(), link);
  const timespec hour_ago[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  for (const fs::path& path : {fs::path(leftover), users, longer}) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), hour_ago, 0), 0);

  // Any run of the administrator side clears them, even one that ends at once.
  const Outcome outcome = administrator({"install-linux", "1.0"});
  EXPECT_EQ(outcome.output, "metadata_version\n");
  EXPECT_FALSE(fs::exists(leftover)) << "the earlier run's folder stayed";
  for (const fs::path& kept : {users, longer, link}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    fs::remove(kept);
  }
  std::error_code ignored;
  fs::remove_all(leftover, ignored);
}

}  // namespace
}  // namespace orv::updates::testing
