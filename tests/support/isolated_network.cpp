/*
 * Moves the calling thread into a new network namespace and runs the ip program step by step to
 * build a linked pair of interfaces there. The outcome is kept in two plain variables without a
 * lock, so the call must finish before other threads read them.
 */
#include "isolated_network.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace orv::test {
namespace {

bool ready = false;
std::string problem_text = "not attempted";

const char* ip_program() {
  for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

bool run_ip(const char* program, std::vector<std::string> args, std::string& problem) {
  // The pointers refer to the strings in args, which is a copy and therefore writable, and the
  // list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) {
    problem = "cannot start ip";
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait, which then has to be repeated to get the exit status.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem = "ip " + args.front() + " failed";
    return false;
  }
  return true;
}

}  // namespace

namespace {

bool enter(std::string& problem) {
  // Looked up before unshare, so a missing program leaves the thread in its old namespace.
  const char* ip = ip_program();
  if (ip == nullptr) {
    problem = "the ip program is not installed";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  // Order matters: the pair must exist before it gets addresses, and a new namespace starts with
  // its loopback down.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "set", "lo", "up"},
      {"link", "add", "orv0", "type", "veth", "peer", "name", "orv1"},
      {"addr", "add", std::string(host_address) + "/24", "dev", "orv0"},
      {"addr", "add", std::string(player_address) + "/24", "dev", "orv1"},
      {"link", "set", "orv0", "up"},
      {"link", "set", "orv1", "up"},
  };
  for (const auto& step : steps) {
    if (!run_ip(ip, step, problem)) return false;
  }
  return true;
}

}  // namespace

void enter_isolated_network() {
  problem_text.clear();
  ready = enter(problem_text);
}

bool isolated_network_ready() { return ready; }
const std::string& isolated_network_problem() { return problem_text; }

}  // namespace orv::test
