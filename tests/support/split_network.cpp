/*
 * Builds two network namespaces joined by a veth pair or an emulated link, and runs work or
 * programs inside either. Both constructors call make_namespaces first and set ready_ only when
 * every step worked; the chains of && stop at the first failure. Functions run through
 * in_namespace on a short-lived thread, while programs are started through the ip tool.
 */
#include "split_network.h"

#include "child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace orv::test {
namespace {

// ip replaces itself with the program once inside the namespace, so the exit status is the
// program's own.
std::vector<std::string> in_namespace_command(const std::string& name, const std::vector<std::string>& command) {
  std::vector<std::string> full{"ip", "netns", "exec", name};
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

}  // namespace

bool SplitNetwork::make_namespaces() {
  // The process id keeps test processes running side by side apart. It also means one process can
  // hold only one SplitNetwork at a time, since a second would use the same names.
  const auto pid = std::to_string(::getpid());
  host_namespace_ = "orv-host-" + pid;
  player_namespace_ = "orv-player-" + pid;
  std::string ignored;
  // Clears what an earlier process with the same id may have left behind. Usually there is nothing
  // to delete, so failure is ignored.
  run_program({"ip", "netns", "del", host_namespace_}, ignored);
  run_program({"ip", "netns", "del", player_namespace_}, ignored);
  return run_program({"ip", "netns", "add", host_namespace_}, problem_) &&
         run_program({"ip", "netns", "add", player_namespace_}, problem_) &&
         run_program({"ip", "-n", host_namespace_, "link", "set", "lo", "up"}, problem_) &&
         run_program({"ip", "-n", player_namespace_, "link", "set", "lo", "up"}, problem_);
}

SplitNetwork::SplitNetwork() {
  // References and not copies: the names are still empty here and are filled in by make_namespaces
  // below.
  const auto& h = host_namespace_;
  const auto& p = player_namespace_;
  ready_ = make_namespaces() &&
           run_program({"ip", "-n", h, "link", "add", "orvh", "type", "veth", "peer", "name", "orvp", "netns", p}, problem_) &&
           run_program({"ip", "-n", h, "addr", "add", std::string(host_address) + "/24", "dev", "orvh"}, problem_) &&
           run_program({"ip", "-n", p, "addr", "add", std::string(player_address) + "/24", "dev", "orvp"}, problem_) &&
           run_program({"ip", "-n", h, "link", "set", "orvh", "up"}, problem_) &&
           run_program({"ip", "-n", p, "link", "set", "orvp", "up"}, problem_);
}

SplitNetwork::SplitNetwork(const link::LinkSettings& settings, std::uint64_t seed) {
  if (!make_namespaces()) return;
  // Catching the exception lets the constructor complete, so the destructor still runs and removes
  // the namespaces.
  try {
    link_ = std::make_unique<link::LinkEmulator>(
        link::LinkEnds{host_namespace_, player_namespace_, host_address, player_address, "orvh", "orvp"}, settings, seed);
    ready_ = true;
  } catch (const std::exception& error) {
    problem_ = error.what();
  }
}

SplitNetwork::~SplitNetwork() {
  link_.reset();  // its devices hold the namespaces
  std::string ignored;
  run_program({"ip", "netns", "del", host_namespace_}, ignored);
  run_program({"ip", "netns", "del", player_namespace_}, ignored);
}

bool SplitNetwork::in_namespace(const std::string& name, const std::function<void()>& work) const {
  bool entered = false;
  // setns moves only the calling thread, so a thread of its own leaves the caller's namespace
  // unchanged. `work` must not throw: an exception leaving the thread would end the process.
  std::thread worker([&] {
    // A peer or program made outside its namespace would test nothing: `work`
    // runs only inside it. The caller sees nothing started and fails, and the
    // namespaces are removed with this object as on every other path.
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (!entered) std::fprintf(stderr, "cannot enter network namespace %s: %s\n", name.c_str(), std::strerror(errno));
    // The thread stays in the namespace after the descriptor is closed. Closing comes after the
    // message above, which still needs errno.
    if (fd >= 0) ::close(fd);
    if (entered) work();
  });
  worker.join();
  return entered;
}

bool SplitNetwork::in_host(const std::function<void()>& work) const { return in_namespace(host_namespace_, work); }
bool SplitNetwork::in_player(const std::function<void()>& work) const {
  return in_namespace(player_namespace_, work);
}

// Taking down one end of a veth pair is enough for the other to lose its carrier.
bool SplitNetwork::cut() { return run_program({"ip", "-n", host_namespace_, "link", "set", "orvh", "down"}, problem_); }
bool SplitNetwork::restore() { return run_program({"ip", "-n", host_namespace_, "link", "set", "orvh", "up"}, problem_); }

bool SplitNetwork::run_in_host(const std::vector<std::string>& command) {
  return run_program(in_namespace_command(host_namespace_, command), problem_);
}

bool SplitNetwork::run_in_player(const std::vector<std::string>& command) {
  return run_program(in_namespace_command(player_namespace_, command), problem_);
}

pid_t SplitNetwork::start_in_host(const std::vector<std::string>& command) const {
  return start_program(in_namespace_command(host_namespace_, command));
}

}  // namespace orv::test
