// Runs a program in a private mount namespace prepared for one test, so the
// machine's own files stay untouched:
//   namespace_runner [--bind SOURCE TARGET]... [--lock FILE]... [--readonly-tmpfs DIR]...
//                    [--user UID] -- PROGRAM ARGUMENT...
// --lock holds a write lock on FILE (as seen inside the namespace) while the
// program runs. Exits with the program's status; 77 when the namespace
// cannot be made (not permitted here), 70 when preparing it failed.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "namespace_runner: %s: %s\n", what, std::strerror(errno));
    return 70;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::pair<std::string, std::string>> binds;
    std::vector<std::string> locks;
    std::vector<std::string> readonly;
    long user = -1;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--bind" && i + 2 < argc) {
            binds.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (option == "--lock" && i + 1 < argc) {
            locks.emplace_back(argv[++i]);
        } else if (option == "--readonly-tmpfs" && i + 1 < argc) {
            readonly.emplace_back(argv[++i]);
        } else if (option == "--user" && i + 1 < argc) {
            user = std::strtol(argv[++i], nullptr, 10);
        } else {
            return 2;
        }
    }
    if (i >= argc) return 2;

    if (::unshare(CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "namespace_runner: no private mount namespace: %s\n", std::strerror(errno));
        return 77;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make / private");
    for (const auto& [source, target] : binds)
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return fail(target.c_str());
    for (const auto& dir : readonly)
        if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) return fail(dir.c_str());
    std::vector<int> held;
    for (const auto& file : locks) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) return fail(file.c_str());
        held.push_back(fd);
    }

    const pid_t child = ::fork();
    if (child < 0) return fail("fork");
    if (child == 0) {
        if (user >= 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(user)) != 0 ||
                ::setuid(static_cast<uid_t>(user)) != 0)
                ::_exit(fail("drop privileges"));
        }
        ::execv(argv[i], argv + i);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return fail("wait");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}
