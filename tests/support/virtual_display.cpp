/*
 * Runs Xvfb as a child process and learns its display number through a pipe that the child sees as
 * descriptor 3. The constructor returns once a full line has arrived, so name() can be used at
 * once; the destructor ends the child and reaps it.
 */
#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace orv::test {

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  int ends[2];
  // Both ends close on exec; the copy made on descriptor 3 is what Xvfb keeps.
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                 "-noreset"};
  // These pointers lead into the strings of words, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start Xvfb");
  }
  // Xvfb writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The number may come in pieces, so the newline marks its end: "99\n" gives ":99".
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{ends[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char block[16];
    const ssize_t got = ::read(ends[0], block, sizeof block);
    // End of file means Xvfb has closed its end, usually by exiting, so waiting longer is
    // pointless.
    if (got <= 0) break;
    number.append(block, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  // A throwing constructor runs no destructor, so the child is killed and reaped here.
  if (number.find('\n') == std::string::npos) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start within 10 s");
  }
  name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace orv::test
