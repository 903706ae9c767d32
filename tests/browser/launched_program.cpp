/*
 * Starts a program in a chosen namespace and looks after it until it is reaped. The constructor
 * prepares arguments, environment, pipes and log, then forks; `finish` is where the exit status is
 * collected, and `stop` and `wait_for_output` both rely on it. Once `status_` is set the process
 * id is spent, so signals are sent only while it is empty.
 */
#include "launched_program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace orv::test {

using namespace std::chrono_literals;

LaunchedProgram::LaunchedProgram(const NamespaceRunner& in_namespace, const Launch& launch) : log_(launch.log) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls run.
  std::vector<std::string> args = launch.argv;
  // These pointers refer into the strings of `args`, which must stay unchanged until the fork.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env_map;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // Splits at the first equals sign: "A=b=c" gives the name "A" and the value "b=c".
    const auto equals = text.find('=');
    if (equals != std::string::npos) env_map[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : launch.env) env_map[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : env_map) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if (launch.devtools_pipe && (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)) return;
  const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return;

  // A child inherits the network namespace of the thread that forks it, hence the fork inside the
  // callback.
  in_namespace([&] {
    pid_ = ::fork();
    // Only the parent returns from the callback; the child ends in execve or _exit.
    if (pid_ != 0) return;
    ::setpgid(0, 0);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    if (to_child[0] >= 0) {
      // dup2 onto 3 and 4 clears close-on-exec; move them out of the way first.
      const int read_end = ::fcntl(to_child[0], F_DUPFD, 10), write_end = ::fcntl(from_child[1], F_DUPFD, 10);
      ::dup2(read_end, 3);
      ::dup2(write_end, 4);
      ::close(read_end);
      ::close(write_end);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  });
  ::close(out);
  // With the child's ends closed here, reading reports end of file once the program's side is
  // gone.
  if (to_child[0] >= 0) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_program_ = to_child[1];
    from_program_ = from_child[0];
  }
}

LaunchedProgram::~LaunchedProgram() {
  // The negative id reaches the whole process group; the plain id also covers a child that has not
  // yet made its group.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (to_program_ >= 0) ::close(to_program_);
  if (from_program_ >= 0) ::close(from_program_);
}

// A limit of zero checks once without sleeping. A program that could not be executed shows up as
// status 127.
std::optional<int> LaunchedProgram::finish(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!status_ && pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Death by a signal is reported as in a shell: SIGKILL, number 9, becomes 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      ::kill(-pid_, SIGKILL);  // helpers it left behind in its group
    } else if (std::chrono::steady_clock::now() >= end) {
      break;
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  return status_;
}

void LaunchedProgram::stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a held program takes the SIGTERM only then
  // Tests whether there is a status, not its value, so an exit with 0 counts as ended.
  if (!finish(limit)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    finish(5s);
  }
}

bool LaunchedProgram::hold(bool held) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, held ? SIGSTOP : SIGCONT) == 0;
}

std::string LaunchedProgram::output() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool LaunchedProgram::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (output().find(text) != std::string::npos) return true;
    // The log is read once more after the end, since the text may have been written between the
    // first look and the exit.
    if (finish(0ms)) return output().find(text) != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

}  // namespace orv::test
