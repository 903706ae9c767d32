/*
 * Starts programs with fork and exec, without a shell. run_program waits for the one it starts; a
 * pid from start_program has to go to stop_program, or the ended child stays a zombie.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace orv::test {

pid_t start_program(const std::vector<std::string>& command) {
  if (command.empty()) return -1;
  // Everything the child needs is made before the fork: it only calls
  // async-signal-safe functions until exec.
  std::vector<std::string> words = command;
  // argv points into words, so words must stay unchanged until exec.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> paths;
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) paths.push_back(folder + command.front());
  const pid_t child = ::fork();
  if (child != 0) return child;
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  // execv returns only on failure, so the loop tries the next folder. A program found nowhere
  // still gives the caller a pid and ends with 127.
  for (const auto& path : paths) ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

bool run_program(const std::vector<std::string>& command, std::string& problem) {
  const pid_t child = start_program(command);
  int status = 0;
  if (child > 0) {
    // A signal can interrupt the wait, which is then repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  }
  problem.clear();
  for (const auto& word : command) problem += word + " ";
  problem += "failed";
  return false;
}

void stop_program(pid_t pid) {
  // kill() treats zero and negative values as process groups or every process.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace orv::test
