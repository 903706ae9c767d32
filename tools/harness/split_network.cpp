/*
 * Builds two network namespaces joined by a veth pair, so that two peers in one process can talk
 * over a link that can be cut. The constructor sets everything up by running `ip` commands in
 * order and keeps the outcome in ready_; the destructor deletes both namespaces. Work enters a
 * namespace either as a function on a thread of its own or as a command wrapped in `ip netns
 * exec`.
 */
#include "split_network.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace orv::test {
namespace {

// Starts `command` with `ip` (found in the usual places) as the program when
// its first word is "ip"; output discarded.
pid_t spawn(std::vector<std::string> command) {
  // Everything the child needs is made before the fork: it only calls
  // async-signal-safe functions until exec.
  std::vector<char*> argv;
  // These pointers lead into `command`, which is taken by value so that its words stay alive and
  // writable until exec.
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> paths;
  // The first word must be a bare name: "ip" is tried as "/usr/sbin/ip" first and "/bin/ip" last.
  for (const char* folder : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) paths.push_back(folder + command.front());
  const pid_t child = ::fork();
  if (child != 0) return child;
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  // execv returns only when it fails, so the loop moves on to the next folder; exit status 127
  // then tells run() that none worked.
  for (const auto& path : paths) ::execv(path.c_str(), argv.data());
  ::_exit(127);
}

bool run(const std::vector<std::string>& command, std::string& problem) {
  const pid_t child = spawn(command);
  int status = 0;
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  }
  // A failed fork also ends up here. `problem` is written only on failure, so a success leaves an
  // earlier text in place.
  problem.clear();
  for (const auto& word : command) problem += word + " ";
  problem += "failed";
  return false;
}

std::vector<std::string> in_namespace_command(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> full{"ip", "netns", "exec", name};
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

}  // namespace

SplitNetwork::SplitNetwork() {
  const auto pid = std::to_string(::getpid());
  host_namespace_ = "orv-host-" + pid;
  player_namespace_ = "orv-player-" + pid;
  std::string ignored;
  // A namespace left under the same name would make "netns add" fail; usually there is none, so
  // the result is ignored.
  run({"ip", "netns", "del", host_namespace_}, ignored);
  run({"ip", "netns", "del", player_namespace_}, ignored);
  const auto& h = host_namespace_;
  const auto& p = player_namespace_;
  // The chain stops at the first failure, so problem_ names the command that broke it. Both
  // namespaces must exist before the veth pair that spans them.
  ready_ = run({"ip", "netns", "add", h}, problem_) && run({"ip", "netns", "add", p}, problem_) &&
           run({"ip", "-n", h, "link", "add", "orvh", "type", "veth", "peer", "name", "orvp", "netns", p}, problem_) &&
           run({"ip", "-n", h, "addr", "add", std::string(host_address) + "/24", "dev", "orvh"}, problem_) &&
           run({"ip", "-n", p, "addr", "add", std::string(player_address) + "/24", "dev", "orvp"}, problem_) &&
           run({"ip", "-n", h, "link", "set", "lo", "up"}, problem_) &&
           run({"ip", "-n", p, "link", "set", "lo", "up"}, problem_) &&
           run({"ip", "-n", h, "link", "set", "orvh", "up"}, problem_) &&
           run({"ip", "-n", p, "link", "set", "orvp", "up"}, problem_);
}

SplitNetwork::~SplitNetwork() {
  std::string ignored;
  run({"ip", "netns", "del", host_namespace_}, ignored);
  run({"ip", "netns", "del", player_namespace_}, ignored);
}

void SplitNetwork::in_namespace(const std::string& name, const std::function<void()>& work) const {
  // setns moves only the calling thread, so a fresh thread enters the namespace and the caller
  // stays where it was. The join keeps the captured references valid.
  std::thread worker([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot enter network namespace %s: %s\n", name.c_str(), std::strerror(errno));
      std::abort();  // a peer made outside its namespace would test nothing
    }
    ::close(fd);
    work();
  });
  worker.join();
}

void SplitNetwork::in_host(const std::function<void()>& work) const { in_namespace(host_namespace_, work); }
void SplitNetwork::in_player(const std::function<void()>& work) const { in_namespace(player_namespace_, work); }

// Only the Host's end goes down, which is enough to stop traffic both ways.
bool SplitNetwork::cut() { return run({"ip", "-n", host_namespace_, "link", "set", "orvh", "down"}, problem_); }
bool SplitNetwork::restore() { return run({"ip", "-n", host_namespace_, "link", "set", "orvh", "up"}, problem_); }

bool SplitNetwork::run_in_host(const std::vector<std::string>& command) {
  return run(in_namespace_command(host_namespace_, command), problem_);
}

bool SplitNetwork::run_in_player(const std::vector<std::string>& command) {
  return run(in_namespace_command(player_namespace_, command), problem_);
}

// Does not wait: the caller gets the pid, or -1 when the fork failed, and has to reap the child.
pid_t SplitNetwork::start_in_host(const std::vector<std::string>& command) const {
  return spawn(in_namespace_command(host_namespace_, command));
}

}  // namespace orv::test
