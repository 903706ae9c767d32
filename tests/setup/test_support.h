#pragma once
// Helpers shared by the setup program's tests: scratch directories, real
// Debian packages built with dpkg-deb, real child processes with pipes, and
// the lock that serialises package operations between test suites.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orv/setup/failure.h"

namespace orv::setup::test {

// Runs `body` and returns the key of the failure it throws ("" when none).
template <typename Body> std::string failure_of(Body&& body) {
    try {
        body();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "";
}

// A fresh directory under /tmp, removed with its contents at scope end.
class ScratchDirectory {
public:
    ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string file_text(const std::filesystem::path& path);

// What goes into a test package.
struct PackageRecipe {
    std::string name = "orv-stream-host";
    std::string version = "1.0.28";
    std::string architecture = "amd64";
    std::string depends;   // empty: no Depends field
    bool conffile = false; // ship /etc/orv-stream-host-test.conf as a conffile
    std::size_t zeros = 0; // ship /usr/share/orv-stream-host-test/zeros of this many zero bytes
    std::string postinst;  // shell commands of a postinst script (none when empty)
};

// Builds a real package with dpkg-deb into `directory` and returns its path.
std::filesystem::path build_package(const std::filesystem::path& directory, const PackageRecipe& recipe);

// The host package's state as dpkg-query reports it, read independently of
// the code under test: the status word ("installed", "config-files",
// "half-installed", ...; empty when dpkg knows no such package or it is
// "not-installed") and the version.
struct DpkgState {
    std::string status;
    std::string version;
};
DpkgState dpkg_state();

// Exit status of "apt-get check": 0 when the package system is consistent
// and usable.
int apt_get_check();

// Purges the host package when it goes out of scope, whatever state a failed
// test left it in, so the next test finds a clean machine.
class PurgeGuard {
public:
    PurgeGuard() = default;
    PurgeGuard(const PurgeGuard&) = delete;
    PurgeGuard& operator=(const PurgeGuard&) = delete;
    ~PurgeGuard();
};

// The exclusive lock that every test suite takes around package operations.
class PackageOperationsLock {
public:
    PackageOperationsLock();
    PackageOperationsLock(const PackageOperationsLock&) = delete;
    PackageOperationsLock& operator=(const PackageOperationsLock&) = delete;
    ~PackageOperationsLock();

private:
    int fd_;
};

// A child process started without a shell, with pipes on its standard input
// and output.
class Child {
public:
    // With `merge_error`, standard error goes into the same pipe as standard
    // output.
    // With `own_group`, it leads a process group of its own (its id is the
    // child's), so signals can be sent to the group without reaching the test.
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
          bool merge_error = false, bool own_group = false);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // The next line of the child's output without its line feed; nothing at
    // end of output.
    std::optional<std::string> read_line();
    // Everything the child writes from now until it closes its output.
    std::string read_rest();
    void write(const std::string& text);
    void close_input();
    // Closes the reading end of the child's output: its next write finds
    // nobody reading.
    void close_output();
    // Waits for the child; its exit status, or -1 when it did not exit
    // normally.
    int wait();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

// The environment of the test process with the given variables removed.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

// Runs a program to its end and returns its exit status (-1 when it did not
// exit normally); its output goes to the test's output.
int run_program(const std::vector<std::string>& arguments);

} // namespace orv::setup::test
