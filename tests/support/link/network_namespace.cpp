/*
 * Creates and deletes named namespaces through the ip program, and runs work inside one by moving
 * a short-lived thread into it. The caller's thread never changes namespace, and failures reach it
 * as exceptions.
 */
#include "network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace orv::link {

void run_in_namespace(const std::string& name, const std::function<void()>& work) {
  // An exception that left the thread's function would end the process, so it is carried out here
  // and rethrown in the caller after the join.
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("no network namespace " + name + ": " + std::strerror(errno));
      // setns moves only the calling thread, so the change ends with this worker.
      const int entered = ::setns(fd, CLONE_NEWNET);
      // Saved because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      if (entered != 0) {
        throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(error) +
                                 (error == EPERM ? " (needs root: CAP_SYS_ADMIN)" : ""));
      }
      work();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

void run_ip(const std::vector<std::string>& args) {
  std::vector<std::string> command{"ip"};
  command.insert(command.end(), args.begin(), args.end());
  std::string problem;
  if (!test::run_program(command, problem)) throw std::runtime_error(problem);
}

void check_privileges() {
  if (::geteuid() != 0) throw std::runtime_error("the link emulator needs root (network namespaces, TUN devices)");
  if (::access("/dev/net/tun", F_OK) != 0) {
    throw std::runtime_error("there is no /dev/net/tun (load the tun module, or give the container that device)");
  }
  bool found = false;
  for (const char* path : {"/usr/sbin/ip", "/usr/bin/ip", "/sbin/ip", "/bin/ip"}) found = found || ::access(path, X_OK) == 0;
  if (!found) throw std::runtime_error("the ip program (iproute2) is not installed");
}

NetworkNamespace::NetworkNamespace(std::string name) : name_(std::move(name)) {
  check_privileges();
  // Without a stale namespace this deletion fails, which is the normal case, so its outcome is
  // dropped.
  std::string ignored;
  test::run_program({"ip", "netns", "del", name_}, ignored);
  run_ip({"netns", "add", name_});
  try {
    run_ip({"-n", name_, "link", "set", "lo", "up"});
  } catch (...) {
    // The destructor does not run when the constructor throws, so the namespace just added is
    // removed here.
    test::run_program({"ip", "netns", "del", name_}, ignored);
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() {
  std::string ignored;
  test::run_program({"ip", "netns", "del", name_}, ignored);
}

}  // namespace orv::link
