// The root side's fresh start: descriptors, signals, timers, resource limits,
// mode mask, current directory and environment; and its private directories.
#include "orv/updates/privileged.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace orv::updates::native {
namespace {

constexpr int ignored_signals[] = {SIGPIPE, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                   SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself; it is meant to stay open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void reset_signals() {
  for (const int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
    const itimerval stopped{};
    ::setitimer(which, &stopped, nullptr);
  }
  struct sigaction action {};
  ::sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &action, nullptr);  // some are the C library's own
  }
  action.sa_handler = SIG_IGN;
  for (const int signal : ignored_signals) ::sigaction(signal, &action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Raises a limit to at least `soft_floor`/`hard_floor` (RLIM_INFINITY for
// unlimited), never lowering it. As root the hard limit can be raised too;
// should that be refused, the soft limit still goes up to the hard one.
void raise_limit(int resource, rlim_t soft_floor, rlim_t hard_floor) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return;
  auto raised = [](rlim_t value, rlim_t floor) {
    return value == RLIM_INFINITY || (floor != RLIM_INFINITY && value >= floor) ? value : floor;
  };
  const rlimit wanted{raised(now.rlim_cur, soft_floor), raised(now.rlim_max, hard_floor)};
  if (::setrlimit(resource, &wanted) == 0) return;
  now.rlim_cur = now.rlim_max;
  ::setrlimit(resource, &now);
}

void raise_limits() {
  raise_limit(RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY);
  raise_limit(RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY);
  raise_limit(RLIMIT_DATA, RLIM_INFINITY, RLIM_INFINITY);
  raise_limit(RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY);
  raise_limit(RLIMIT_STACK, 8 * 1024 * 1024, RLIM_INFINITY);
  raise_limit(RLIMIT_NOFILE, 1024, 4096);
}

void replace_environment() {
  ::clearenv();
  for (const char* entry : privileged_environment) ::putenv(const_cast<char*>(entry));
}

bool older(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool template_name(const std::string& name, const std::string& stem) {
  if (name.size() != stem.size() + 6 || name.compare(0, stem.size(), stem) != 0) return false;
  for (std::size_t i = stem.size(); i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

void enter_privileged() {
  open_standard_descriptors();
  reset_signals();
  raise_limits();
  ::umask(022);
  if (::chdir("/") != 0) {
    // Nothing relies on the current directory; every path is absolute.
  }
  replace_environment();
}

bool file_size_unlimited() {
  rlimit now{};
  return ::getrlimit(RLIMIT_FSIZE, &now) == 0 && now.rlim_cur == RLIM_INFINITY;
}

bool PrivateDirectory::create(std::string_view pattern) {
  // A sweep by another run could remove the directory between its creation
  // and the lock; a directory found unlinked once locked is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string name(pattern);
    if (::mkdtemp(name.data()) == nullptr) return false;
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
      path_ = name;
      lock_ = fd;
      return true;
    }
    if (fd >= 0) ::close(fd);
    ::rmdir(name.c_str());
  }
  return false;
}

PrivateDirectory::~PrivateDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  ::close(lock_);
}

void sweep(std::string_view pattern, const timespec& started) {
  const std::filesystem::path full{std::string(pattern)};
  const std::filesystem::path parent = full.parent_path();
  std::string stem = full.filename().string();
  if (stem.size() < 6 || stem.compare(stem.size() - 6, 6, "XXXXXX") != 0) return;
  stem.resize(stem.size() - 6);
  DIR* listing = ::opendir(parent.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    if (template_name(entry->d_name, stem)) candidates.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : candidates) {
    const std::filesystem::path path = parent / name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // Held by a living run: its lock is taken; nobody but root can rename a
    // root-owned entry of a sticky folder, so the path stays this directory.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == 0 && older(info.st_mtim, started) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
    ::close(fd);
  }
}

}  // namespace orv::updates::native
