/*
 * Runs a program in one side of a SplitNetwork with its output going to a log file, which the test
 * reads back to follow it. The constructor forks on a thread that has entered the namespace.
 * finish polls for the end and stores it in status_; from then on the process is reaped and its
 * pid may belong to another, so no signal is sent once status_ is set.
 */
#include "namespace_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orv::test {
namespace {

// The pointers lead into the strings themselves, so `words` must stay alive and unchanged until
// exec. The closing null is what execve requires.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> list;
  for (auto& word : words) list.push_back(word.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace

ScratchFolder::ScratchFolder(const std::string& prefix) {
  // mkdtemp replaces the X's in place, so the pattern holds the real name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

NamespaceProcess::NamespaceProcess(const SplitNetwork& network, bool host_side, std::vector<std::string> command,
                                   std::filesystem::path log, std::vector<std::string> environment)
    : log_(std::move(log)) {
  // Everything the child needs is made before the fork: it may only exec.
  const auto argv = pointers(command);
  auto envp = pointers(environment);
  char** const variables = environment.empty() ? environ : envp.data();
  const auto log_text = log_.string();
  // The child takes the namespace of the thread that forks it.
  const auto start = [&] {
    pid_ = ::fork();
    // The parent leaves here, also when fork failed with -1. The child never returns from the
    // lambda: it becomes the program or exits with 127.
    if (pid_ != 0) return;
    const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execve(argv[0], argv.data(), variables);
    ::_exit(127);
  };
  // Both calls wait for their thread, so pid_ is settled afterwards; it stays -1 if the namespace
  // could not be entered.
  host_side ? network.in_host(start) : network.in_player(start);
}

NamespaceProcess::~NamespaceProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> NamespaceProcess::finish(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() >= end) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return status_;
}

bool NamespaceProcess::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    // Reads the log again, since the program may have written the text between the first look and
    // its end.
    if (finish(std::chrono::milliseconds(0))) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void NamespaceProcess::interrupt() const {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

}  // namespace orv::test
