#include "split_network.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace orv::test {
namespace {

// Runs `ip` with the words of `arguments` (no shell), quietly.
bool ip(const std::string& arguments, std::string& problem) {
  std::vector<std::string> words;
  std::istringstream in(arguments);
  for (std::string word; in >> word;) words.push_back(word);
  // Everything the child needs is made before the fork: it only calls
  // async-signal-safe functions until exec.
  std::vector<char*> argv{const_cast<char*>("ip")};
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    problem = "fork failed";
    return false;
  }
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) ::execv(path, argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  problem = "ip " + arguments + " failed";
  return false;
}

}  // namespace

SplitNetwork::SplitNetwork() {
  const auto pid = std::to_string(::getpid());
  host_namespace_ = "orv-host-" + pid;
  player_namespace_ = "orv-player-" + pid;
  std::string ignored;
  ip("netns del " + host_namespace_, ignored);
  ip("netns del " + player_namespace_, ignored);
  const std::string h = "-n " + host_namespace_ + " ";
  const std::string p = "-n " + player_namespace_ + " ";
  ready_ = ip("netns add " + host_namespace_, problem_) && ip("netns add " + player_namespace_, problem_) &&
           ip(h + "link add orvh type veth peer name orvp netns " + player_namespace_, problem_) &&
           ip(h + "addr add " + host_address + "/24 dev orvh", problem_) &&
           ip(p + "addr add " + player_address + "/24 dev orvp", problem_) && ip(h + "link set lo up", problem_) &&
           ip(p + "link set lo up", problem_) && ip(h + "link set orvh up", problem_) &&
           ip(p + "link set orvp up", problem_);
}

SplitNetwork::~SplitNetwork() {
  std::string ignored;
  ip("netns del " + host_namespace_, ignored);
  ip("netns del " + player_namespace_, ignored);
}

void SplitNetwork::in_namespace(const std::string& name, const std::function<void()>& work) const {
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

bool SplitNetwork::cut() { return host_ip("link set orvh down"); }
bool SplitNetwork::restore() { return host_ip("link set orvh up"); }

bool SplitNetwork::host_ip(const std::string& arguments) {
  return ip("-n " + host_namespace_ + " " + arguments, problem_);
}

}  // namespace orv::test
