// in_namespace [--net FILE] [--bind SOURCE TARGET]... DIRECTORY PROGRAM [ARGUMENTS...]
// Runs PROGRAM in a private mount namespace where DIRECTORY is laid over
// /usr/bin (a read-only overlay), so programs named by absolute paths under
// /usr/bin can be replaced for one test without touching the machine.
// --net joins the network namespace FILE ("/proc/PID/ns/net") first; --bind
// mounts SOURCE over TARGET inside the mount namespace (an /etc/hosts, a CA
// bundle). Exits with 77 when namespaces or the overlay are not permitted
// here, 70 when a bind mount fails.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
  int i = 1;
  std::string network;
  std::vector<std::pair<std::string, std::string>> binds;
  for (; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--net" && i + 1 < argc) {
      network = argv[++i];
    } else if (option == "--bind" && i + 2 < argc) {
      binds.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      break;
    }
  }
  if (argc - i < 2) return 2;
  const char* directory = argv[i];
  char** program = argv + i + 1;
  if (!network.empty()) {
    const int fd = ::open(network.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "cannot join network namespace %s: %s\n", network.c_str(), std::strerror(errno));
      return 77;
    }
    ::close(fd);
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "mount namespace not permitted: %s\n", std::strerror(errno));
    return 77;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "cannot make mounts private: %s\n", std::strerror(errno));
    return 77;
  }
  for (const auto& [source, target] : binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::fprintf(stderr, "cannot bind %s over %s: %s\n", source.c_str(), target.c_str(), std::strerror(errno));
      return 70;
    }
  }
  const std::string options = std::string("lowerdir=") + directory + ":/usr/bin";
  if (::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.c_str()) != 0) {
    std::fprintf(stderr, "cannot lay an overlay over /usr/bin: %s\n", std::strerror(errno));
    return 77;
  }
  ::execv(program[0], program);
  std::fprintf(stderr, "cannot run %s: %s\n", program[0], std::strerror(errno));
  return 127;
}
