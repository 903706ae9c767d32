// The setup program's system checks against files, directories and processes
// the tests make, and once against this machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv/setup/failure.h"
#include "orv/setup/files.h"
#include "orv/setup/system.h"
#include "test_support.h"

namespace orv::setup {
namespace {

using test::failure_of;
using test::ScratchDirectory;
using test::write_file;


// Runs the setup program's check functions against inputs whose right answer is known, from plain
// text files to live processes and held file locks. Table-driven tests pass a row of inputs to one
// function and compare its result with the row's expected value. Where a fake file cannot stand
// in, LinkedProcess and LockHolder fork a child in the constructor and end and reap it in the
// destructor, so a child lives as long as its scope. Tests that look at the machine's own
// processes or package state first take the lock shared with the package-changing tests, and keep
// it until their other locals are gone.
struct ReleaseCase {
    // Also the suffix of the generated test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* machine;
    const char* release; // nullptr: no release file
    bool expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would print the
// struct's raw bytes.
void PrintTo(const ReleaseCase& c, std::ostream* out) { *out << c.name; }

class SupportedTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(SupportedTest, JudgesMachineAndRelease) {
    const auto& c = GetParam();
    ScratchDirectory dir;
    // The path is passed on even when nothing was written there, which is how the nullptr row
    // tests a missing file.
    const auto release = dir.path() / "os-release";
    if (c.release != nullptr) write_file(release, c.release);
    EXPECT_EQ(supported(c.machine, release), c.expected);
}

// The rows pin down the parsing: only ID and ID_LIKE count, quotes of either kind are dropped, and
// ID_LIKE is a list of words compared whole. So "ubuntu debian" matches, "ubuntus" does not, and a
// key after a space is no key. The last two rows show that a good release file does not outweigh
// the wrong machine.
INSTANTIATE_TEST_SUITE_P(
    Releases, SupportedTest,
    ::testing::Values(
        ReleaseCase{"debian", "x86_64", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n", true},
        ReleaseCase{"ubuntu_quoted", "x86_64", "NAME=\"Ubuntu\"\nID=\"ubuntu\"\nID_LIKE=debian\n", true},
        ReleaseCase{"mint_like_ubuntu", "x86_64",
                    "NAME=\"Linux Mint\"\nID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", true},
        ReleaseCase{"single_quotes", "x86_64", "ID='elementary'\nID_LIKE='ubuntu'\n", true},
        ReleaseCase{"fedora", "x86_64", "NAME=\"Fedora Linux\"\nID=fedora\nVERSION_ID=39\n", false},
        ReleaseCase{"debian_only_in_other_keys", "x86_64", "NAME=debian\nVERSION_CODENAME=ubuntu\nID=arch\n", false},
        ReleaseCase{"word_must_match_exactly", "x86_64", "ID=debianish\nID_LIKE=\"ubuntus\"\n", false},
        ReleaseCase{"indented_key_is_not_a_key", "x86_64", " ID=debian\n", false},
        ReleaseCase{"last_line_without_feed", "x86_64", "NAME=x\nID=debian", true},
        ReleaseCase{"missing_file", "x86_64", nullptr, false},
        ReleaseCase{"debian_on_arm", "aarch64", "ID=debian\n", false},
        ReleaseCase{"debian_on_i686", "i686", "ID=debian\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SupportedLimit, RefusesAnOversizedReleaseFile) {
    ScratchDirectory dir;
    // "ID=debian" and its line feed are 10 bytes, so this file is exactly 16384 bytes and the next
    // one 16385. Both name a supported system, so only the size can make the results differ.
    write_file(dir.path() / "exact", "ID=debian\n" + std::string(16384 - 10, '#'));
    write_file(dir.path() / "over", "ID=debian\n" + std::string(16384 - 9, '#'));
    EXPECT_TRUE(supported("x86_64", dir.path() / "exact"));
    EXPECT_EQ(failure_of([&] { supported("x86_64", dir.path() / "over"); }), "file_size");
}

TEST(SupportedMachine, ThisDebianMachineIsSupported) {
    EXPECT_TRUE(supported());
}

TEST(Read, ReadsWithinTheLimitAndRefusesMore) {
    ScratchDirectory dir;
    // 12305 bytes, which is no multiple of 4096, so a reader working in blocks of that size must
    // also join a partial last one.
    const std::string big(3 * 4096 + 17, 'x');
    write_file(dir.path() / "big", big);
    EXPECT_EQ(read(dir.path() / "big", big.size()), big);
    EXPECT_EQ(failure_of([&] { read(dir.path() / "big", big.size() - 1); }), "file_size");
    // A missing file reads as empty text instead of failing, so a caller cannot tell it from an
    // empty file by the result.
    EXPECT_EQ(read(dir.path() / "missing", 10), "");
    write_file(dir.path() / "empty", "");
    EXPECT_EQ(read(dir.path() / "empty", 0), "");
}

// One fake process directory: its name, its "comm" text (nullptr: none) and
// the target of its "exe" link (nullptr: none).
struct FakeProcess {
    const char* pid;
    const char* comm;
    const char* exe;
};

struct ProcCase {
    const char* name;
    std::vector<FakeProcess> processes;
    bool expected;
};

void PrintTo(const ProcCase& c, std::ostream* out) { *out << c.name; }

class AppsRunningTest : public ::testing::TestWithParam<ProcCase> {};

TEST_P(AppsRunningTest, FindsTheHostApplication) {
    ScratchDirectory proc;
    for (const auto& p : GetParam().processes) {
        const auto dir = proc.path() / p.pid;
        std::filesystem::create_directories(dir);
        if (p.comm != nullptr) write_file(dir / "comm", p.comm);
        // The link may dangle: its target is only text to compare, and most of these programs need
        // not exist.
        if (p.exe != nullptr) std::filesystem::create_symlink(p.exe, dir / "exe");
    }
    // A plain file among the process directories; the scan has to pass over it.
    write_file(proc.path() / "self-status", "not a process\n");
    EXPECT_EQ(apps_running(proc.path()), GetParam().expected);
}

// A process counts by its "comm" or by the file name of its "exe" target, each matched whole after
// line ends or a " (deleted)" suffix are removed. "/opt/ (deleted)" leaves an empty name and
// matches nothing. Directory names that are not all digits are ignored, and process 3, with
// neither entry, must not stop the scan before process 4.
INSTANTIATE_TEST_SUITE_P(
    ProcessTrees, AppsRunningTest,
    ::testing::Values(
        ProcCase{"nothing", {{"1", "systemd\n", "/usr/lib/systemd/systemd"}, {"77", "bash\n", "/usr/bin/bash"}}, false},
        ProcCase{"comm_stream", {{"1", "systemd\n", nullptr}, {"4242", "orv-stream\n", "/usr/bin/other"}}, true},
        ProcCase{"comm_engine_crlf", {{"9", "orv-engine-host\r\n", nullptr}}, true},
        ProcCase{"exe_stream", {{"12", "renamed\n", "/usr/bin/orv-stream"}}, true},
        ProcCase{"exe_engine_deleted", {{"12", "x\n", "/opt/orv/orv-engine-host (deleted)"}}, true},
        ProcCase{"exe_only_deleted_marker", {{"12", "x\n", "/opt/ (deleted)"}}, false},
        ProcCase{"similar_names", {{"5", "orv-streamer\n", "/usr/bin/orv-stream-x"}, {"6", "orv-stream2\n", nullptr}},
                 false},
        ProcCase{"not_a_process_directory", {{"self", "orv-stream\n", "/usr/bin/orv-stream"}, {"12a", "orv-stream\n", nullptr}},
                 false},
        ProcCase{"unreadable_entries", {{"3", nullptr, nullptr}, {"4", "orv-engine-host", nullptr}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller must be able to tell "could not look" from "nothing is running".
TEST(AppsRunningErrors, AMissingProcessDirectoryIsAnError) {
    ScratchDirectory dir;
    EXPECT_THROW(apps_running(dir.path() / "missing"), std::filesystem::filesystem_error);
}

// A real process started through a link, so its "comm" is the link's name
// while "exe" names the file it runs.
class LinkedProcess {
public:
    LinkedProcess(const std::filesystem::path& program, const std::filesystem::path& link) {
        std::filesystem::create_symlink(program, link);
        // Until the exec succeeds the child still carries the test program's own name, so callers
        // use await_comm before checking anything.
        pid_ = ::fork();
        if (pid_ == 0) {
            const char* argv[] = {link.c_str(), "1000000", nullptr};
            ::execv(link.c_str(), const_cast<char**>(argv));
            ::_exit(127);
        }
    }
    ~LinkedProcess() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    // Waits until the exec has happened (the comm has changed).
    void await_comm(const std::string& comm) const {
        // The unqualified read below is the setup program's size-limited one, not the system call,
        // and throws above 100 bytes; a "comm" is far shorter.
        const auto path = std::filesystem::path("/proc") / std::to_string(pid_) / "comm";
        while (trim_line_end(read(path, 100)) != comm) ::usleep(1000);
    }

private:
    pid_t pid_;
};

// Processes that look like the host application make the applier tests
// refuse, so these run while the tests' lock is held.
TEST(AppsRunningLive, SeesARealProcessByItsName) {
    // Declared first so that it is destroyed last: the process is gone before another test can
    // take the lock.
    test::PackageOperationsLock serialised;
    ScratchDirectory dir;
    // "exe" leads to the sleep program, so only the "comm" can give the match.
    LinkedProcess process("/usr/bin/sleep", dir.path() / "orv-stream");
    process.await_comm("orv-stream");
    EXPECT_TRUE(apps_running("/proc"));
}

TEST(AppsRunningLive, SeesARealProcessWhoseExecutableWasReplaced) {
    test::PackageOperationsLock serialised;
    ScratchDirectory dir;
    const auto program = dir.path() / "orv-engine-host";
    // A private copy, because the test deletes the executable while it runs.
    std::filesystem::copy_file("/usr/bin/sleep", program);
    LinkedProcess process(program, dir.path() / "sleeper");
    process.await_comm("sleeper");
    // Only after await_comm, since the exec would fail if the file were already gone.
    std::filesystem::remove(program);
    const auto target = std::filesystem::read_symlink(std::filesystem::path("/proc") / std::to_string(process.pid()) / "exe");
    // Confirms that the kernel added its suffix; otherwise the last check would not test a
    // replaced executable.
    ASSERT_EQ(target.filename().string(), "orv-engine-host (deleted)");
    EXPECT_TRUE(apps_running("/proc"));
}

// A child process that holds a lock on a file until it is destroyed (fcntl
// locks belong to a process, so the test's own lock would not show).
class LockHolder {
public:
    // Returns only once the child holds the lock. The child reports 'y' or 'n' through one pipe,
    // then blocks reading the other until the parent's end closes.
    LockHolder(const std::filesystem::path& file, short type) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]); // so the end of the test's copy is the signal to let go
            const int fd = ::open(file.c_str(), O_RDWR);
            // Zeroed start and length, with SEEK_SET, cover the whole file whatever its size.
            struct flock lock{};
            lock.l_type = type;
            lock.l_whence = SEEK_SET;
            // F_SETLK does not wait, so a lock already held elsewhere gives 'n' instead of a hang.
            char result = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? 'y' : 'n';
            (void)!::write(ready[1], &result, 1);
            (void)!::read(release[0], &result, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        // Stays 'n' if the child dies without writing, because the read then meets the end of the
        // pipe.
        char result = 'n';
        (void)!::read(ready[0], &result, 1);
        ::close(ready[0]);
        if (result != 'y') throw std::runtime_error("the lock could not be taken");
    }
    // Closing the pipe wakes the child, and its exit drops the lock. Waiting for that exit
    // guarantees the file is free when the destructor returns.
    ~LockHolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

private:
    pid_t pid_;
    int release_;
};

TEST(PackageBusy, ReportsALockHeldByAnotherProcess) {
    ScratchDirectory dir;
    const auto frontend = dir.path() / "lock-frontend";
    const auto lock = dir.path() / "lock";
    const std::vector<std::filesystem::path> files{frontend, lock};
    EXPECT_FALSE(package_busy(files)) << "no lock files";
    write_file(frontend, "");
    write_file(lock, "");
    EXPECT_FALSE(package_busy(files)) << "nobody holds them";
    {
        LockHolder holder(lock, F_WRLCK);
        EXPECT_TRUE(package_busy(files)) << "write lock on the second file";
    }
    {
        // Read locks do not conflict with each other, so a probe that asked only for a read lock
        // would miss this holder.
        LockHolder holder(frontend, F_RDLCK);
        EXPECT_TRUE(package_busy(files)) << "read lock on the first file";
    }
    EXPECT_FALSE(package_busy(files)) << "released";
}

TEST(PackageBusy, TheRealPackageManagerIsIdleWhileTheTestsHoldTheirLock) {
    test::PackageOperationsLock serialised;
    EXPECT_FALSE(package_busy());
}

struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.a << " vs " << c.b; }

class CompareTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(CompareTest, OrdersVersionsAsThePackageToolsDo) {
    EXPECT_EQ(compare(GetParam().a, GetParam().b), GetParam().expected);
}

// Numbers compare by value (9 is below 29, 029 equals 29), an epoch outweighs the rest, and a
// tilde sorts before the end of the text. An invalid version yields 0, so 0 alone does not prove
// two versions equal.
INSTANTIATE_TEST_SUITE_P(Versions, CompareTest,
                         ::testing::Values(VersionCase{"1.0.29", "1.0.28", 1}, VersionCase{"1.0.28", "1.0.29", -1},
                                           VersionCase{"1.0.29", "1.0.29", 0}, VersionCase{"1.0.9", "1.0.29", -1},
                                           VersionCase{"1.0.029", "1.0.29", 0}, VersionCase{"1:1.0", "2.0", 1},
                                           VersionCase{"1.0.29~rc1", "1.0.29", -1},
                                           VersionCase{"not a version!", "1.0", 0}));

TEST(Installed, AnUnknownPackageHasNoStatusOrVersion) {
    // The machine the tests run on has no such package unless a test holds the lock.
    test::PackageOperationsLock serialised;
    const PackageState state = installed();
    // Both values mean the package is absent; with any other status the version check below would
    // not apply.
    if (!state.status.empty() && state.status != "not-installed")
        GTEST_SKIP() << "orv-stream-host is on this machine (" << state.status << ")";
    EXPECT_EQ(state.version, "");
}

TEST(Space, RefusesWhatCannotFit) {
    EXPECT_TRUE(enough_space(0)) << "the file system of /usr has no 128 MiB to spare";
    EXPECT_FALSE(enough_space(std::uint64_t{1} << 62));
    // Adding a 128 MiB reserve to this largest value would wrap to 134217727 bytes, which many
    // disks could hold.
    EXPECT_FALSE(enough_space(~std::uint64_t{0})) << "the requirement must not wrap around";
    // A path that cannot be examined counts as having no room, without an exception.
    EXPECT_FALSE(enough_space(0, "/nonexistent/orv"));
}

} // namespace
} // namespace orv::setup
