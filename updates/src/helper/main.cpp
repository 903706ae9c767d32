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

#include "orv/updates/cache_files.h"
#include "orv/updates/endpoints.h"
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"
#include "orv/updates/native.h"
#include "orv/updates/package.h"

namespace {

namespace fs = std::filesystem;
using orv::updates::Failure;
using orv::updates::Release;

// Run state, set once near the start of a run.
fs::path cache;
std::string platform;
std::string architecture;
std::string current;
bool may_write_state = false;

constexpr std::uint64_t feed_limit = orv::updates::metadata_limit;
constexpr std::uint32_t feed_seconds = 45;
constexpr std::uint32_t package_seconds = 1800;
constexpr int liveness_tests = 1200;
constexpr long liveness_pause_ns = 100'000'000;
constexpr pid_t largest_pid = 0x7fffffff;

fs::path file(const char* name) { return cache / name; }

fs::path package() {
  if (platform == "windows") return file("package.exe");
  if (platform == "macos") return file("package.dmg");
  return file("package.deb");
}

void state(const std::string& name, const std::string& detail) {
  std::map<std::string, std::string> record{{"status", name}};
  if (!detail.empty()) record[name == "error" ? "error" : "version"] = detail;
  orv::updates::write(file("state.tsv"), orv::updates::encode(record));
}

Release metadata(const fs::path& path) {
  return orv::updates::release(orv::updates::read(path), platform, architecture);
}

Release check() {
  state("checking", "");
  const std::string url = std::string(orv::updates::feed_base_url) + platform + "-" + architecture + ".tsv";
  orv::updates::fetch(url, file("feed.download"), feed_limit, feed_seconds);
  const std::string text = orv::updates::read(file("feed.download"));
  const Release found = orv::updates::release(text, platform, architecture);
  orv::updates::write(file("feed.tsv"), text);

  if (!orv::updates::newer(found.version, current)) {
    fs::remove(file("ready.tsv"));
    state("current", found.version);
    return found;
  }
  if (fs::exists(file("ready.tsv")) && orv::updates::read(file("ready.tsv")) == text) {
    try {
      orv::updates::verify(found, package());
      state("ready", found.version);
      return found;
    } catch (const std::exception&) {
      fs::remove(file("ready.tsv"));
    }
  }
  state("available", found.version);
  return found;
}

void download() {
  const Release wanted = metadata(file("feed.tsv"));
  if (!orv::updates::newer(wanted.version, current)) throw Failure("downgrade");
  state("downloading", wanted.version);

  const fs::path part = file("package.part");
  orv::updates::fetch(wanted.url, part, wanted.bytes, package_seconds);
  if (fs::file_size(part) != wanted.bytes || orv::updates::digest(part) != wanted.sha256) throw Failure("checksum");
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(part, package());
  orv::updates::verify(wanted, package());

  orv::updates::write(file("ready.tsv"), orv::updates::read(file("feed.tsv")));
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

  const Release ready = metadata(file("ready.tsv"));
  if (!orv::updates::newer(ready.version, current)) throw Failure("downgrade");
  orv::updates::verify(ready, package());
  const int elevated = orv::updates::native::run(
      {"/usr/bin/pkexec", std::string(orv::updates::installed_helper), "install-linux", ready.version});
  if (elevated != 0) throw Failure("authorization");

  fs::remove(file("ready.tsv"));
  state("current", ready.version);
}

// The administrator side's private directory, removed with everything in it
// on every path out of install-linux.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    may_write_state = false;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

 private:
  fs::path path_;
};

int install_linux(const std::string& wanted) {
  if (::geteuid() != 0) return 1;
  orv::updates::version(wanted);
  char directory[] = "/var/tmp/orv-update-XXXXXX";
  if (!::mkdtemp(directory)) return 1;
  const Staging staging(directory);
  cache = directory;
  may_write_state = true;
  platform = "linux";
  architecture = "amd64";
  current = "0.0.0";

  if (check().version != wanted) throw Failure("release_changed");
  download();
  const int installed = orv::updates::native::run(
      {"/usr/bin/apt-get", "install", "--assume-yes", "--no-remove", orv::updates::native::utf8(package())});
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
  if (::chmod(cache.c_str(), 0700) != 0) throw Failure("cache_permissions");
  may_write_state = true;
  const orv::updates::RunLock lock(file("process.lock"));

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  try {
    return execute(arguments);
  } catch (const std::exception& failure) {
    if (may_write_state) {
      try {
        state("error", failure.what());
      } catch (...) {
      }
    }
    std::cerr << failure.what() << '\n';
    return 1;
  }
}
