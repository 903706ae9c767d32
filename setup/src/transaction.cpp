#include "transaction.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "descriptor.h"
#include "line_channel.h"
#include "orv/setup/failure.h"
#include "orv/updates/privileged.h"

namespace orv::setup {

namespace {

// A longer line is relayed in pieces of this size.
constexpr std::size_t line_limit = 4096;

// Relays the tools' output line by line; the wizard may go away at any time.
class Relay {
public:
    void take(std::string_view block) {
        pending_.append(block);
        std::size_t start = 0;
        while (true) {
            const auto end = pending_.find('\n', start);
            if (end == std::string::npos) break;
            emit(std::string_view(pending_).substr(start, end - start));
            start = end + 1;
        }
        pending_.erase(0, start);
        while (pending_.size() >= line_limit) {
            emit(std::string_view(pending_).substr(0, line_limit));
            pending_.erase(0, line_limit);
        }
    }
    void finish() {
        if (!pending_.empty()) emit(pending_);
        pending_.clear();
    }

private:
    void emit(std::string_view line) {
        if (reader_present_) reader_present_ = write_line(escaped(line));
    }

    std::string pending_;
    bool reader_present_ = true;
};

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_tool(int output, char* const* arguments, char* const* environment) {
    ::setsid();
    // Default actions, except that the file size signal stays ignored: a
    // file size limit the applier could not raise (without CAP_SYS_RESOURCE)
    // then fails a write with EFBIG, which dpkg reports and rolls back,
    // instead of killing it halfway.
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP && signal != SIGXFSZ) ::sigaction(signal, &action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != STDIN_FILENO) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    if (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(arguments[0], arguments, environment);
    ::_exit(127);
}

} // namespace

void run_transaction(const std::vector<std::string>& command) {
    if (command.empty()) throw Failure("transaction");
    std::vector<char*> arguments;
    for (const auto& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    std::vector<char*> environment;
    for (const char* entry : orv::updates::native::privileged_environment)
        environment.push_back(const_cast<char*>(entry));
    environment.push_back(nullptr);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw Failure("transaction");
    Descriptor reading(ends[0]);
    Descriptor writing(ends[1]);

    const pid_t child = ::fork();
    if (child < 0) throw Failure("transaction");
    if (child == 0) become_tool(writing.get(), arguments.data(), environment.data());
    writing.close();

    Relay relay;
    char block[4096];
    while (true) {
        const ssize_t got = ::read(reading.get(), block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break; // end of output (a read error cannot stop the tools either)
        relay.take(std::string_view(block, static_cast<std::size_t>(got)));
    }
    relay.finish();

    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw Failure("transaction");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw Failure("transaction");
}

} // namespace orv::setup
