/*
 * Starts the probe as a child process with its standard output on a pipe, collects what it prints
 * until end of file, then reaps it and checks its exit status. One loop waits for output, the stop
 * signal and the deadline together. Early returns leave cleanup to the destructors: Child kills
 * and reaps a process not yet reaped, Fd closes the pipe ends.
 */
#include "codec_probe_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace orv::stream {
namespace {

constexpr const char* probe_name = "orv-codec-probe";

// The probe installed beside this program, else the bare name (PATH).
std::string probe_program() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = self.parent_path() / probe_name;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return probe_name;
}

// A child process killed and reaped unless it was reaped already.
struct Child {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
  ~Child() {
    // A pid of -1 must not reach kill, which would take it as every process the caller may signal.
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> run_codec_probe(const StreamShape& shape, std::chrono::milliseconds limit,
                                           const StopSignal& stop, std::string& problem) {
  const std::string program = probe_program();
  std::vector<std::string> words{program,
                                 "--orv-codec-profile",
                                 std::to_string(shape.width),
                                 std::to_string(shape.height),
                                 std::to_string(shape.fps),
                                 "8",
                                 std::to_string(std::uint64_t{shape.bitrate_mbps} * 1000000),
                                 "1",
                                 "0",
                                 "0"};
  // posix_spawnp wants mutable pointers ending in a null; they point into `words`, which must stay
  // unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int ends[2];
  // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes onto
  // standard output does not inherit the flag.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    problem = std::string("no pipe for ") + probe_name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Fd out{ends[0]};
  Fd in{ends[1]};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd, STDOUT_FILENO);
  Child child;
  const int spawned = ::posix_spawnp(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // The pid is unspecified after a failed spawn, so it is reset to keep ~Child from signalling
    // it.
    child.pid = -1;
    problem = std::string(probe_name) + " cannot be run: " + std::strerror(spawned);
    return std::nullopt;
  }
  ::close(in.fd);
  // With the parent's write end closed, read reports end of file once the child's side is gone; -1
  // keeps ~Fd from closing the number again.
  in.fd = -1;

  std::string report;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      problem = std::string(probe_name) + " gave no report within " + std::to_string(limit.count() / 1000) + " s";
      return std::nullopt;
    }
    pollfd waits[2] = {{out.fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    // The wait is at most 100 ms, so the stop flag and the deadline are looked at again even when
    // nothing arrives.
    const int ready = ::poll(waits, stop.fd() >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (stop.raised()) {
      problem = "stopped by the user";
      return std::nullopt;
    }
    if (ready < 0 && errno != EINTR) {
      problem = std::string("reading ") + probe_name + ": " + std::strerror(errno);
      return std::nullopt;
    }
    // POLLHUP counts as readable: the reads then drain what is left and finally return 0, which
    // ends the loop.
    if (ready <= 0 || (waits[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    char block[4096];
    const ssize_t got = ::read(out.fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    report.append(block, static_cast<std::size_t>(got));
  }
  ::waitpid(child.pid, &child.status, 0);
  child.reaped = true;
  if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
    problem = std::string(probe_name) + " failed (" +
              (WIFEXITED(child.status) ? "exit status " + std::to_string(WEXITSTATUS(child.status))
                                       : std::string("killed by a signal")) +
              ")";
    return std::nullopt;
  }
  if (report.find_first_not_of(" \n") == std::string::npos) {
    problem = std::string(probe_name) + " printed no report";
    return std::nullopt;
  }
  return report;
}

}  // namespace orv::stream
