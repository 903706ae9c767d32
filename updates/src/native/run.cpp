// The process runner: posix_spawn with descriptor file actions, one pipe for the
// child's combined output, and a bounded capture buffer.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "orv/updates/native.h"

extern char** environ;

namespace orv::updates::native {
namespace {

constexpr std::size_t read_block = 4096;
constexpr std::size_t capture_limit = 65536;

// One owned file descriptor; closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Spawn file actions and attributes, released when they go out of scope.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() { release(); }

  bool ready() const { return actions_ready_ && attributes_ready_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }
  void release() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
    actions_ready_ = attributes_ready_ = false;
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// Moves a descriptor to a new number of 3 or above with close-on-exec set, and
// closes the original.
Descriptor raise_cloexec(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return Descriptor(moved);
}

bool prepare_descriptors(SpawnSetup& setup, int read_end, int write_end, const Streams& streams) {
  auto* actions = setup.actions();
  const bool input = streams.input >= 0 ? ::posix_spawn_file_actions_adddup2(actions, streams.input, 0) == 0
                                        : ::posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0) == 0;
  return setup.ready() && input &&
         ::posix_spawn_file_actions_adddup2(actions, streams.output >= 0 ? streams.output : write_end, 1) == 0 &&
         ::posix_spawn_file_actions_adddup2(actions, write_end, 2) == 0 &&
         ::posix_spawn_file_actions_addclose(actions, read_end) == 0 &&
         ::posix_spawn_file_actions_addclose(actions, write_end) == 0 &&
         ::posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
}

// Whatever this process ignores or blocks, the child starts with every signal
// at its default action and none blocked; only the file size signal keeps this
// process's action, so where the root side ignores it a file size limit it
// could not raise fails a write (EFBIG) instead of killing a package tool
// halfway. A child of a root process also gets a session of its own, so
// signals meant for the caller's terminal or process group (an interrupt, a
// hang-up) never reach the package tools.
bool prepare_attributes(SpawnSetup& setup) {
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigdelset(&all, SIGXFSZ);
  ::sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (::geteuid() == 0) flags |= POSIX_SPAWN_SETSID;
  auto* attributes = setup.attributes();
  return ::posix_spawnattr_setsigdefault(attributes, &all) == 0 &&
         ::posix_spawnattr_setsigmask(attributes, &none) == 0 && ::posix_spawnattr_setflags(attributes, flags) == 0;
}

std::string drain(int fd) {
  std::string kept;
  char block[read_block];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::size_t room = capture_limit - kept.size();
    kept.append(block, std::min(room, static_cast<std::size_t>(got)));
  }
  return kept;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::string* output, const Streams& streams) {
  if (arguments.empty()) return -1;

  int ends[2];
  if (::pipe(ends) != 0) return -1;
  Descriptor read_end = raise_cloexec(ends[0]);
  Descriptor write_end = raise_cloexec(ends[1]);
  if (!read_end.valid() || !write_end.valid()) return -1;

  SpawnSetup setup;
  if (!prepare_descriptors(setup, read_end.get(), write_end.get(), streams) || !prepare_attributes(setup)) return -1;

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, argv[0], setup.actions(), setup.attributes(), argv.data(), environ);
  setup.release();
  write_end.reset();
  if (spawned != 0) return -1;

  std::string kept = drain(read_end.get());
  read_end.reset();

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);

  if (output) *output = std::move(kept);
  if (waited != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace orv::updates::native
