// Stands in for /usr/bin/pkexec in the installation tests, which cannot
// authenticate anyone: installed set-user-ID root inside the test's private
// mount namespace, it runs its arguments as root with PKEXEC_UID set to the
// caller, like an accepted authorization. The caller's environment is kept so
// the administrator side reaches the test's update service. When
// ORV_STAND_IN_REFUSE is set it answers like a dismissed authorization (126).
// When ORV_STAND_IN_AFTER names a process id that is still running it refuses
// with 125: the elevation came before that process (the application) ended.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') return 127;
  if (std::getenv("ORV_STAND_IN_REFUSE")) return 126;
  if (const char* after = std::getenv("ORV_STAND_IN_AFTER")) {
    if (::kill(static_cast<pid_t>(std::atol(after)), 0) == 0 || errno != ESRCH) return 125;
  }
  const std::string caller = std::to_string(::getuid());
  ::setenv("PKEXEC_UID", caller.c_str(), 1);
  if (::setgid(0) != 0 || ::setuid(0) != 0) return 127;
  ::execv(argv[1], argv + 1);
  return 127;
}
