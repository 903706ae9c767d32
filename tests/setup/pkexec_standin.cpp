// Stands in for /usr/bin/pkexec in the wizard's end-to-end test. Installed
// setuid root and bound over /usr/bin/pkexec inside the test's private mount
// namespace only, it does what pkexec does once the administrator has
// granted the request: runs PROGRAM as root with a clean environment that
// carries the caller's user id in PKEXEC_UID.
//   pkexec --disable-internal-agent PROGRAM ARGUMENT...
#include <grp.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    if (argc < 3 || std::string(argv[1]) != "--disable-internal-agent") return 127;
    const uid_t caller = ::getuid();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) return 127;
    const std::string uid = "PKEXEC_UID=" + std::to_string(caller);
    char* environment[] = {const_cast<char*>(uid.c_str()), const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"),
                           nullptr};
    ::execve(argv[2], argv + 2, environment);
    return 127;
}
