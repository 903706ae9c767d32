#include "transaction.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "orv/setup/failure.h"

namespace orv::setup {

void run_transaction(const std::vector<std::string>& command) {
    if (command.empty()) throw Failure("transaction");
    std::vector<char*> arguments;
    for (const auto& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) throw Failure("transaction");
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            if (null >= 3) ::close(null);
        }
        ::dup2(STDOUT_FILENO, STDERR_FILENO);
        ::execv(arguments[0], arguments.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw Failure("transaction");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("transaction");
}

} // namespace orv::setup
