/*
 * Gives the tests real files, packages and processes to work on. Programs are started with
 * posix_spawn from an absolute path, without a shell, in three ways: run_program lets the output
 * through, captured collects it, and Child keeps pipes open for a dialogue. Packages are laid out
 * as a directory tree and built by dpkg-deb through run_program. Cleanup sits in destructors, so
 * it also happens when a test returns early. Calls interrupted by a signal are retried, and a
 * process that did not exit normally is reported as -1.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace orv::setup::test {

ScratchDirectory::ScratchDirectory() {
    // mkdtemp replaces the Xs in place, so it needs this writable copy; name holds the real path
    // afterwards.
    std::string name = "/tmp/orv-setup-test-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
}

ScratchDirectory::~ScratchDirectory() {
    // The overload with an error code is used so that a failed removal does not throw from the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    // Creates missing parent directories, so callers can name a nested file such as DEBIAN/control
    // directly.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, not an exception, just like an empty file.
std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::filesystem::path build_package(const std::filesystem::path& directory, const PackageRecipe& recipe) {
    // Name, version and architecture form the tree's name, for example
    // orv-stream-host_1.0.28_amd64.tree. Packages that differ in any of these can share a
    // directory.
    const auto root = directory / (recipe.name + "_" + recipe.version + "_" + recipe.architecture + ".tree");
    std::filesystem::remove_all(root);
    std::string control = "Package: " + recipe.name + "\nVersion: " + recipe.version +
                          "\nArchitecture: " + recipe.architecture +
                          "\nMaintainer: ORV Stream tests <tests@orv-stream.invalid>\n";
    if (!recipe.depends.empty()) control += "Depends: " + recipe.depends + "\n";
    control += "Description: test package of the setup program's tests\n";
    write_file(root / "DEBIAN/control", control);
    write_file(root / "usr/share/doc" / recipe.name / "test-package", recipe.version + "\n");
    if (recipe.zeros > 0)
        write_file(root / "usr/share/orv-stream-host-test/zeros", std::string(recipe.zeros, '\0'));
    if (!recipe.postinst.empty()) {
        write_file(root / "DEBIAN/postinst", "#!/bin/sh\n" + recipe.postinst + "\n");
        // This is mode 0755. write_file does not make the script executable, and dpkg-deb refuses
        // a maintainer script that is not.
        std::filesystem::permissions(root / "DEBIAN/postinst", std::filesystem::perms::owner_all |
                                                                   std::filesystem::perms::group_read |
                                                                   std::filesystem::perms::group_exec |
                                                                   std::filesystem::perms::others_read |
                                                                   std::filesystem::perms::others_exec);
    }
    if (recipe.conffile) {
        write_file(root / "etc/orv-stream-host-test.conf", "setting=1\n");
        // Listing the file here makes it a conffile, which dpkg keeps on removal and deletes on
        // purge; that is how a package reaches the state "config-files".
        write_file(root / "DEBIAN/conffiles", "/etc/orv-stream-host-test.conf\n");
    }
    const auto package = directory / (recipe.name + "_" + recipe.version + "_" + recipe.architecture + ".deb");
    // With --root-owner-group the files belong to root in the package, although the test need not
    // run as root.
    if (run_program({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(), package.string()}) != 0)
        throw std::runtime_error("dpkg-deb could not build " + package.string());
    std::filesystem::remove_all(root);
    return package;
}

namespace {

// Runs a program with its standard output captured; its exit status, or -1.
int captured(const std::vector<std::string>& arguments, std::string& output) {
    int ends[2];
    // Close-on-exec keeps both original ends out of the child; the duplicate made on its standard
    // output does not carry the flag and survives.
    if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    char block[4096];
    ssize_t got;
    // Reads until every writing end is closed, and only then waits, so a child with much output
    // cannot block on a full pipe. After a failed spawn nobody holds the writing end and the loop
    // ends at once.
    while ((got = ::read(ends[0], block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        output.append(block, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

DpkgState dpkg_state() {
    std::string output;
    // dpkg-query fails for a package it does not know, which gives the empty state.
    if (captured({"/usr/bin/dpkg-query", "-W", "-f=${Status}|${Version}", "orv-stream-host"}, output) != 0) return {};
    // "want flag status|version", for example "install ok installed|1.0.29".
    const auto bar = output.find('|');
    // In "install ok installed|1.0.29" the bar is at 20 and the last space before it at 10, so the
    // status is the 9 characters from 11 and the version starts at 21.
    const auto space = output.rfind(' ', bar);
    if (bar == std::string::npos || space == std::string::npos) return {};
    DpkgState state{output.substr(space + 1, bar - space - 1), output.substr(bar + 1)};
    if (state.status == "not-installed") state.status.clear();
    return state;
}

int apt_get_check() {
    std::string output;
    return captured({"/usr/bin/apt-get", "check"}, output);
}

// The exit status is ignored, as there may be nothing to purge.
PurgeGuard::~PurgeGuard() {
    // Also a package that a killed tool left half-installed or needing reinstallation.
    run_program({"/usr/bin/dpkg", "--purge", "--force-remove-reinstreq", "orv-stream-host"});
}

// The lock belongs to the open file, and a child that inherited the descriptor would keep it held
// after this object is gone; close-on-exec prevents that.
PackageOperationsLock::PackageOperationsLock() : fd_(::open("/tmp/orv-dpkg-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (fd_ < 0) throw std::runtime_error("cannot open /tmp/orv-dpkg-tests.lock");
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) throw std::runtime_error("cannot lock /tmp/orv-dpkg-tests.lock");
    }
}

PackageOperationsLock::~PackageOperationsLock() {
    ::close(fd_); // releases the lock
}

namespace {

// The pointers borrow from the given strings, which must outlive the result. The closing null is
// what posix_spawn needs to find the end of the list.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

} // namespace

Child::Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             bool merge_error, bool own_group) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (merge_error) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        // Group 0 means a new group with the child's own process id; it takes effect only with the
        // flag set below.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps the opposite ends. Its copies of the child's ends are closed above; with a
    // writing end left open, reading the output would never reach its end.
    input_ = in[1];
    output_ = out[0];
    // The destructor does not run when a constructor throws, so the two remaining descriptors are
    // closed here.
    if (spawned != 0) {
        ::close(input_);
        ::close(output_);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
}

Child::~Child() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    // A child nobody waited for is killed and reaped, so none outlives its test. Once reaped, its
    // process id may belong to another process and must not be signalled.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

// One read may bring several lines or part of one, so the surplus stays in pending_. From "a\nb"
// it returns "a" and keeps "b". A last line without a line feed is not returned; it remains for
// read_rest().
std::optional<std::string> Child::read_line() {
    while (true) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        char block[4096];
        const ssize_t got = ::read(output_, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        pending_.append(block, static_cast<std::size_t>(got));
    }
}

std::string Child::read_rest() {
    // Starts with what read_line() had already taken from the pipe, which would otherwise be lost.
    std::string text = std::move(pending_);
    pending_.clear();
    char block[4096];
    while (true) {
        const ssize_t got = ::read(output_, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        // Returns only once the child's output is closed, so a child that waits for the end of its
        // input needs close_input() first.
        if (got <= 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    return text;
}

void Child::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // The pipe may take only part of the text, so writing goes on from the first byte not yet
        // accepted.
        const ssize_t wrote = ::write(input_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) throw std::runtime_error("write to child failed");
        done += static_cast<std::size_t>(wrote);
    }
}

void Child::close_output() {
    if (output_ >= 0) ::close(output_);
    // The -1 makes a second call and the destructor skip the descriptor, whose number may be in
    // use for another file by then.
    output_ = -1;
}

void Child::close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
}

int Child::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Set only after a successful wait, so that the destructor still cleans up when waiting
    // failed.
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool dropped = false;
        // The "=" is part of the comparison, so removing PATH does not also remove a variable
        // whose name merely begins with PATH.
        for (const auto& name : names)
            if (text.starts_with(name + "=")) dropped = true;
        if (!dropped) result.push_back(text);
    }
    return result;
}

int run_program(const std::vector<std::string>& arguments) {
    auto argv = pointers(arguments);
    pid_t pid = -1;
    // Without file actions the child inherits the test's own input and output, and with environ
    // its environment.
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace orv::setup::test
