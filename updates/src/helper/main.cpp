// orv-update-helper: one command per run (check, download, apply, and the
// administrator side install-linux). Results reach the caller through
// state.tsv in the cache directory, the exit status and one line on standard
// error. Single-threaded; runs on one cache directory serialise on process.lock.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <ctime>

#include "orv/updates/cache_files.h"
#include "orv/updates/endpoints.h"
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"
#include "orv/updates/native.h"
#include "orv/updates/package.h"
#include "orv/updates/privileged.h"

namespace {

namespace fs = std::filesystem;
using orv::updates::Failure;
using orv::updates::Release;

// Run state, set once near the start of a run. `directory` is the cache
// directory opened once; every file is named relative to it.
fs::path cache;
std::optional<orv::updates::CacheDirectory> directory;
std::string platform;
std::string architecture;
std::string current;
bool may_write_state = false;

constexpr const char* install_pattern = "/var/tmp/orv-update-XXXXXX";

constexpr std::uint64_t feed_limit = orv::updates::metadata_limit;
constexpr std::uint32_t feed_seconds = 45;
constexpr std::uint32_t package_seconds = 1800;
constexpr int liveness_tests = 1200;
constexpr long liveness_pause_ns = 100'000'000;
constexpr pid_t largest_pid = 0x7fffffff;

const orv::updates::CacheDirectory& files() { return *directory; }

// The package file's name in the cache directory.
const char* package() {
  if (platform == "windows") return "package.exe";
  if (platform == "macos") return "package.dmg";
  return "package.deb";
}

void state(const std::string& name, const std::string& detail) {
  std::map<std::string, std::string> record{{"status", name}};
  if (!detail.empty()) record[name == "error" ? "error" : "version"] = detail;
  files().write("state.tsv", orv::updates::encode(record));
}

Release metadata(const char* name) { return orv::updates::release(files().read(name), platform, architecture); }

// The package check of the package file in the cache; a file that is not a
// regular file of this user is no package.
void verify_package(const Release& release) {
  const orv::updates::File file = files().open_regular(package());
  orv::updates::verify(release, file.get());
}

Release check() {
  state("checking", "");
  const std::string url = std::string(orv::updates::feed_base_url) + platform + "-" + architecture + ".tsv";
  orv::updates::fetch(url, files().create("feed.download").get(), feed_limit, feed_seconds);
  const std::string text = files().read("feed.download");
  const Release found = orv::updates::release(text, platform, architecture);
  files().write("feed.tsv", text);

  if (!orv::updates::newer(found.version, current)) {
    files().remove("ready.tsv");
    state("current", found.version);
    return found;
  }
  const auto ready = files().read_if_present("ready.tsv");
  if (ready && *ready == text) {
    try {
      verify_package(found);
      state("ready", found.version);
      return found;
    } catch (const std::exception&) {
      files().remove("ready.tsv");
    }
  } else if (!ready) {
    files().remove("ready.tsv");  // whatever has the name is no ready record
  }
  state("available", found.version);
  return found;
}

void download() {
  const Release wanted = metadata("feed.tsv");
  if (!orv::updates::newer(wanted.version, current)) throw Failure("downgrade");
  state("downloading", wanted.version);

  {
    const orv::updates::File part = files().create("package.part");
    orv::updates::fetch(wanted.url, part.get(), wanted.bytes, package_seconds);
    struct stat status {};
    if (::fstat(part.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) != wanted.bytes ||
        orv::updates::digest(part.get()) != wanted.sha256) {
      throw Failure("checksum");
    }
    (void)::fchmod(part.get(), 0600);
  }
  files().rename("package.part", package());
  verify_package(wanted);

  files().write("ready.tsv", files().read("feed.tsv"));
  state("ready", wanted.version);
}

// Sleeps the full pause even when signals interrupt it.
void pause_once() {
  timespec left{0, liveness_pause_ns};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void await_exit(pid_t pid) {
  for (int test = 0; test < liveness_tests; ++test) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return;
    pause_once();
  }
  throw Failure("application_running");
}

void apply(const std::string& pid_text) {
  const std::uint64_t pid = orv::updates::number(pid_text);
  // 0 and values that are no process id (they would name process groups or
  // wrap around to another process) cannot be the application.
  if (pid == 0 || pid > static_cast<std::uint64_t>(largest_pid)) throw Failure("application_running");
  await_exit(static_cast<pid_t>(pid));

  const Release ready = metadata("ready.tsv");
  if (!orv::updates::newer(ready.version, current)) throw Failure("downgrade");
  verify_package(ready);
  const int elevated = orv::updates::native::run(
      {"/usr/bin/pkexec", std::string(orv::updates::installed_helper), "install-linux", ready.version});
  if (elevated != 0) throw Failure("authorization");

  files().remove("ready.tsv");
  state("current", ready.version);
}

// The administrator side's private directory, removed with everything in it
// on every path out of install-linux; no state is recorded after that.
class Staging {
 public:
  Staging() = default;
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    may_write_state = false;
    directory.reset();
  }
  bool create() { return private_.create(install_pattern); }
  const fs::path& path() const { return private_.path(); }

 private:
  orv::updates::native::PrivateDirectory private_;
};

int install_linux(const std::string& wanted) {
  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  if (::geteuid() != 0) return 1;
  // Nothing of the caller's but the arguments counts from here on, and no
  // signal of the caller's can end the installation halfway.
  orv::updates::native::enter_privileged();
  orv::updates::native::sweep(install_pattern, started);
  if (!orv::updates::native::file_size_unlimited()) return 255;  // the installation could not run
  orv::updates::version(wanted);
  Staging staging;
  if (!staging.create()) return 1;
  cache = staging.path();
  directory.emplace(cache);
  may_write_state = true;
  platform = "linux";
  architecture = "amd64";
  current = "0.0.0";

  if (check().version != wanted) throw Failure("release_changed");
  download();
  const int installed = orv::updates::native::run(
      {"/usr/bin/apt-get", "install", "--assume-yes", "--no-remove", orv::updates::native::utf8(cache / package())});
  return installed < 0 ? 255 : installed;
}

void accept_cache(const std::string& text) {
  cache = orv::updates::native::path(text);
  std::error_code missing;
  const auto status = fs::symlink_status(cache, missing);
  const bool link = !missing && fs::is_symlink(status);
  if (!cache.is_absolute() || link || cache.filename() != platform + "-" + architecture ||
      cache.parent_path().filename() != "updates") {
    throw Failure("cache_path");
  }
}

// Records the failure in the state file once, when the run may write it.
void record_failure(const std::exception& failure) {
  if (!may_write_state) return;
  may_write_state = false;
  try {
    state("error", failure.what());
  } catch (...) {
  }
}

// The user commands, under the cache's lock.
int run_locked(const std::string& command, std::size_t count, const std::vector<std::string>& arguments) {
  if (command == "check" && count == 4) {
    check();
    return 0;
  }
  if (command == "download" && count == 4) {
    download();
    return 0;
  }
  if (command == "apply" && count == 6) {
    apply(arguments[6]);
    return 0;
  }
  return 2;
}

int execute(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return 2;
  const std::string& command = arguments[1];
  const std::size_t count = arguments.size() - 2;
  if (command == "install-linux" && count == 1) return install_linux(arguments[2]);
  if (count != 4 && count != 6) return 2;

  platform = arguments[2];
  architecture = arguments[3];
  current = arguments[4];
  orv::updates::version(current);
  accept_cache(arguments[5]);
  if (platform != "linux" || architecture != "amd64") throw Failure("metadata_platform");
  if (command == "apply-admin") return 1;
  if (::geteuid() == 0) throw Failure("authorization");

  fs::create_directories(cache);
  directory.emplace(cache);
  may_write_state = true;
  const orv::updates::RunLock lock(files());
  // A failure is recorded while the lock is still held: another run's writes
  // of the same files must never meet it.
  try {
    return run_locked(command, count, arguments);
  } catch (const std::exception& failure) {
    record_failure(failure);
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  try {
    return execute(arguments);
  } catch (const std::exception& failure) {
    record_failure(failure);
    std::cerr << failure.what() << '\n';
    return 1;
  }
}
