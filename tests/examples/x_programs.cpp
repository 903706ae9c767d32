/*
 * Starts a program on a chosen display and collects its standard output through a pipe.
 * environment_for builds the variables, pointers turns strings into the arrays execve takes, and
 * run_program forks, reads until the output ends or the deadline passes, and then reaps the child.
 */
#include "x_programs.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace orv::test {
namespace {

// The list points into words, so words has to outlive it and stay unchanged; the closing null is
// what execve stops at.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (auto& word : words) list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

std::vector<std::string> environment_for(const std::string& display) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto name = text.substr(0, text.find('='));
    if (name != "DISPLAY" && name != "GDK_BACKEND" && name != "NO_AT_BRIDGE" && name != "GSETTINGS_BACKEND") {
      variables.push_back(text);
    }
  }
  if (!display.empty()) {
    for (const auto& extra : {"DISPLAY=" + display, std::string("GDK_BACKEND=x11"), std::string("NO_AT_BRIDGE=1"),
                              std::string("GSETTINGS_BACKEND=memory")}) {
      variables.push_back(extra);
    }
  }
  return variables;
}

Ran run_program(std::vector<std::string> words, const std::string& display) {
  // Built before the fork, so the child needs no allocation, which can hang after a fork from a
  // threaded process.
  auto variables = environment_for(display);
  const auto envp = pointers(variables);
  const auto argv = pointers(words);
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[0]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(ends[1]);
  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{ends[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    char block[512];
    const ssize_t got = ::read(ends[0], block, sizeof block);
    if (got <= 0) break;
    ran.output.append(block, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be started leaves with 127, and one ended by a signal has not exited
  // normally, so both give false.
  ran.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return ran;
}

}  // namespace orv::test
