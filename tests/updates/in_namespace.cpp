// in_namespace DIRECTORY PROGRAM [ARGUMENTS...]
// Runs PROGRAM in a private mount namespace where DIRECTORY is laid over
// /usr/bin (a read-only overlay), so programs named by absolute paths under
// /usr/bin can be replaced for one test without touching the machine.
// Exits with 77 when namespaces or the overlay are not permitted here.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (::unshare(CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "mount namespace not permitted: %s\n", std::strerror(errno));
    return 77;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "cannot make mounts private: %s\n", std::strerror(errno));
    return 77;
  }
  const std::string options = std::string("lowerdir=") + argv[1] + ":/usr/bin";
  if (::mount("overlay", "/usr/bin", "overlay", MS_RDONLY, options.c_str()) != 0) {
    std::fprintf(stderr, "cannot lay an overlay over /usr/bin: %s\n", std::strerror(errno));
    return 77;
  }
  ::execv(argv[2], argv + 2);
  std::fprintf(stderr, "cannot run %s: %s\n", argv[2], std::strerror(errno));
  return 127;
}
