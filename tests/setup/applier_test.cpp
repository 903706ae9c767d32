// The privileged applier run for real as root with PKEXEC_UID set, as pkexec
// starts it, against a directory owned by that user: every refusal, the line
// protocol through pipes, and real installs, updates, repairs and removals
// with apt-get and dpkg.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orv/setup/apply.h"
#include "orv/setup/failure.h"
#include "orv/setup/payload.h"
#include "orv/setup/system.h"
#include "test_support.h"

namespace orv::setup {
namespace {

using test::Child;
using test::ScratchDirectory;

// Plays the desktop user for whom pkexec starts the applier: the fixture gives the wizard
// directory to this uid and passes the same number as PKEXEC_UID. The tests then start the applier
// as a child process, answer its READY line through a pipe, and compare its lines, its exit status
// and the dpkg database with what the operation should leave. Ownership is set by number, so no
// account with this uid has to exist.
constexpr uid_t wizard_user = 4242;
const std::string program = ORV_SETUP_PROGRAM;
const std::string driver = ORV_APPLY_DRIVER;
const std::string namespace_runner = ORV_NAMESPACE_RUNNER;

// The lines a run printed, in order, and its exit status. Package tools print between the protocol
// lines, so last and has find the protocol in a longer output, while refusals compare the whole
// list. A status of -1 means the child has not been waited for.
struct Outcome {
    std::vector<std::string> lines;
    int status = -1;
    std::string last() const { return lines.empty() ? "" : lines.back(); }
    bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// Missing and empty are different cases: nullopt leaves the variable out, an empty string sets it
// to nothing. An inherited value is removed first, so the child sees at most one.
std::vector<std::string> environment_with_uid(const std::optional<std::string>& uid) {
    auto environment = test::environment_without({"PKEXEC_UID"});
    if (uid) environment.push_back("PKEXEC_UID=" + *uid);
    return environment;
}

// Runs an applier command line; when it announces "ORV-SETUP:READY", `answer`
// (if any) is written and its input is closed. `on_ready` runs while it waits.
Outcome run_applier(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                    const std::optional<std::string>& answer, const std::function<void()>& on_ready = {}) {
    Child child(command, environment);
    Outcome outcome;
    while (auto line = child.read_line()) {
        outcome.lines.push_back(*line);
        if (*line == "ORV-SETUP:READY") {
            // Runs before the answer is written, so whatever it does to the machine happens while
            // the applier is still waiting for confirmation.
            if (on_ready) on_ready();
            if (answer) child.write(*answer + "\n");
            // Without an answer, closing is all the applier sees: end of input instead of a line.
            child.close_input();
        }
    }
    // A refused run prints no READY, so its input is still open here. After a READY this is a
    // second call, which close_input has to tolerate.
    child.close_input();
    outcome.status = child.wait();
    return outcome;
}

// Finds staging directories by their name prefix. The tests compare this set with the one taken in
// SetUp instead of expecting it to be empty, so a directory that was there before does not fail
// them.
std::set<std::string> staging_directories() {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/var/tmp"))
        if (entry.path().filename().string().starts_with("orv-stream-setup-")) found.insert(entry.path().string());
    return found;
}

// Purging drops configuration files too, which a plain remove would keep, and the force option
// covers a package left half installed. The exit status is ignored because this also runs when
// there may be nothing to purge.
void remove_host_package() {
    test::run_program({"/usr/bin/dpkg", "--purge", "--force-remove-reinstreq", std::string(host_package)});
}

// A failed ASSERT leaves only this function. The test is marked as failed, but its remaining steps
// still run.
void install_with_dpkg(const std::filesystem::path& package) {
    ASSERT_EQ(test::run_program({"/usr/bin/dpkg", "-i", package.string()}), 0) << package;
}

// Every test here runs as root with the package operations of all test
// suites serialised, on a machine without the host package, and leaves it
// without one.
class ApplierTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the applier tests run the applier as root, as pkexec would; run them as root (CI does)";
        // Taken before the package state is read, so that no other suite can change it between the
        // check and the first operation. As a member it is held until the fixture is destroyed,
        // which is after the purge in TearDown.
        lock_ = std::make_unique<test::PackageOperationsLock>();
        const test::DpkgState before = test::dpkg_state();
        if (!before.status.empty())
            GTEST_SKIP() << "orv-stream-host is on this machine (" << before.status << " " << before.version
                         << "); these tests would change it";
        owns_package_state_ = true; // from here on TearDown purges it, whatever happens
        // The applier accepts only a directory that belongs to the PKEXEC_UID user, while a
        // directory created by root belongs to root.
        ASSERT_EQ(::chown(wizard_.path().c_str(), wizard_user, wizard_user), 0);
        std::filesystem::copy_file(ORV_SETUP_PAYLOAD, payload());
        staging_before_ = staging_directories();
    }
    void TearDown() override {
        // googletest calls TearDown after a skipped SetUp as well. Without the flag, a host
        // package that was already on the machine would be purged here.
        if (owns_package_state_) {
            remove_host_package();
            EXPECT_EQ(staging_directories(), staging_before_) << "a staging directory was left behind";
        }
    }

    std::filesystem::path payload() const { return wizard_.path() / payload_name; }
    std::string wizard_uid() const { return std::to_string(wizard_user); }

    // Runs the real program on the wizard directory. The operation is passed as a plain word so
    // that tests can send invalid ones, and an answer of nullopt closes the input without
    // confirming.
    Outcome apply_program(const std::string& op, const std::optional<std::string>& answer = "APPLY",
                          const std::function<void()>& on_ready = {}) {
        return run_applier({program, "--apply", wizard_.path().string(), op}, environment_with_uid(wizard_uid()),
                           answer, on_ready);
    }
    // The applier with a package built by the test delivered as the payload.
    Outcome apply_package(const std::filesystem::path& package, const std::string& version, const std::string& op,
                          const std::optional<std::string>& answer = "APPLY") {
        // A local directory is enough, because run_applier returns only after the child has ended.
        ScratchDirectory dir;
        EXPECT_EQ(::chown(dir.path().c_str(), wizard_user, wizard_user), 0);
        std::filesystem::copy_file(package, dir.path() / payload_name);
        // The driver takes the expected version, checksum and size as arguments. Checksum and size
        // are computed from the package itself, so those checks pass and the outcome depends on
        // the package's control fields or on the package tools.
        return run_applier({driver, dir.path().string(), op, version, checksum(package),
                            std::to_string(std::filesystem::file_size(package))},
                           environment_with_uid(wizard_uid()), answer);
    }
    // The program inside a private mount namespace; nullopt when none can be made.
    std::optional<Outcome> apply_in_namespace(const std::vector<std::string>& preparation, const std::string& op,
                                              const std::optional<std::string>& uid) {
        // The command line is the runner, the preparation steps, a "--", and then the program with
        // its own arguments.
        std::vector<std::string> command{namespace_runner};
        command.insert(command.end(), preparation.begin(), preparation.end());
        for (const auto& word : {std::string("--"), program, std::string("--apply"), wizard_.path().string(), op})
            command.push_back(word);
        Outcome outcome = run_applier(command, environment_with_uid(uid), "APPLY");
        // The runner's own status for a namespace it could not make. Callers skip then, since
        // nothing was learned about the applier.
        if (outcome.status == 77) return std::nullopt;
        return outcome;
    }
    std::filesystem::path test_package(const test::PackageRecipe& recipe) { return test::build_package(packages_.path(), recipe); }

    // Comparing the whole list means the refusal must be the only line: a run that got as far as
    // READY before failing does not pass.
    static void expect_refused(const Outcome& outcome, const std::string& key, const std::string& what) {
        EXPECT_EQ(outcome.lines, std::vector<std::string>{"ORV-SETUP:ERROR:" + key}) << what;
        EXPECT_EQ(outcome.status, 1) << what;
    }
    // Output of the package tools may stand between the protocol lines, so this checks that the
    // marks are present and that the result comes last.
    static void expect_success(const Outcome& outcome, const std::string& what) {
        EXPECT_TRUE(outcome.has("ORV-SETUP:READY")) << what;
        EXPECT_TRUE(outcome.has("ORV-SETUP:STAGE:application")) << what;
        EXPECT_EQ(outcome.last(), "ORV-SETUP:RESULT:success") << what;
        EXPECT_EQ(outcome.status, 0) << what;
    }

    // Given to wizard_user in SetUp; holds the delivered payload.
    ScratchDirectory wizard_;
    // For files the tests make themselves, kept out of the wizard directory.
    ScratchDirectory packages_;
    std::unique_ptr<test::PackageOperationsLock> lock_;
    bool owns_package_state_ = false;
    // Taken once in SetUp. Whatever exists beyond this set was left by the test's own runs.
    std::set<std::string> staging_before_;
};

TEST_F(ApplierTest, RefusesCallersWithoutAdministratorRightsForAUser) {
    struct Case {
        const char* what;
        std::optional<std::string> uid;
    };
    // Zero is refused like a missing value: PKEXEC_UID has to name an ordinary user on whose
    // behalf the applier runs.
    for (const Case& c : {Case{"no PKEXEC_UID", std::nullopt}, Case{"empty PKEXEC_UID", ""}, Case{"PKEXEC_UID 0", "0"}}) {
        const Outcome outcome = run_applier({program, "--apply", wizard_.path().string(), "install"},
                                            environment_with_uid(c.uid), "APPLY");
        expect_refused(outcome, "authorization", c.what);
    }
    // PKEXEC_UID is valid this time, so the lack of root rights is the only reason left for the
    // refusal.
    const auto unprivileged = apply_in_namespace({"--user", "65534"}, "install", wizard_uid());
    if (!unprivileged) GTEST_SKIP() << "no private mount namespace here to drop root in";
    expect_refused(*unprivileged, "authorization", "not root");
}

TEST_F(ApplierTest, RefusesADirectoryThatIsNotTheUsersOwn) {
    const auto link = packages_.path() / "wizard-link";
    std::filesystem::create_symlink(wizard_.path(), link);
    // lchown changes the link itself, where chown would follow it to the directory. With the right
    // owner on the link, ownership cannot be what gets it refused.
    ASSERT_EQ(::lchown(link.c_str(), wizard_user, wizard_user), 0);
    struct Case {
        const char* what;
        std::string directory;
        std::string uid;
    };
    // A trailing slash or "/." makes the kernel resolve the link, so an lstat on such a path
    // reports the real directory with the right owner. These spellings have to be refused too. The
    // uid "04242" is the same number as 4242 but not the same text, and that is refused as well.
    for (const Case& c : {Case{"symbolic link to the directory", link.string(), wizard_uid()},
                          Case{"the link with a trailing separator", link.string() + "/", wizard_uid()},
                          Case{"the link followed by /.", link.string() + "/.", wizard_uid()},
                          Case{"the link followed by //", link.string() + "//", wizard_uid()},
                          Case{"empty", "", wizard_uid()},
                          Case{"owned by another user", wizard_.path().string(), std::to_string(wizard_user + 1)},
                          Case{"uid written differently", wizard_.path().string(), "0" + wizard_uid()},
                          Case{"no such directory", (packages_.path() / "none").string(), wizard_uid()}}) {
        const Outcome outcome =
            run_applier({program, "--apply", c.directory, "install"}, environment_with_uid(c.uid), "APPLY");
        expect_refused(outcome, "package", c.what);
    }
}

TEST_F(ApplierTest, ARelativeDirectoryIsTakenFromTheCurrentDirectory) {
    // The applier is started from the directory's parent with a relative name;
    // the check only gets as far as the operation rule (update of nothing).
    const auto parent = wizard_.path().parent_path();
    const std::string relative = wizard_.path().filename().string();
    const std::string cwd = std::filesystem::current_path().string();
    // The child inherits the working directory, so the test process has to change its own. It is
    // restored before the expectation so that later tests keep theirs.
    std::filesystem::current_path(parent);
    const Outcome outcome =
        run_applier({program, "--apply", relative, "update"}, environment_with_uid(wizard_uid()), "APPLY");
    std::filesystem::current_path(cwd);
    // The key is the point here: "version" instead of "package" shows that the relative name was
    // resolved and the directory accepted.
    expect_refused(outcome, "version", "relative directory");
}

TEST_F(ApplierTest, RefusesAPayloadThatIsNotTheDeliveredPackage) {
    const std::string good = test::file_text(payload());
    // A genuine copy for the link case: the bytes behind the link are right, so only the link
    // itself can cause the refusal.
    const auto elsewhere = packages_.path() / "real.deb";
    std::filesystem::copy_file(payload(), elsewhere);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Longer and shorter files already differ in size, while the third has the right size and can
    // only be told apart by its content. Opening a named pipe for reading normally blocks until a
    // writer appears, so that case also shows that the applier does not hang on it.
    const std::vector<Case> cases{
        {"one byte longer", [&] { test::write_file(payload(), good + "x"); }},
        {"one byte shorter", [&] { test::write_file(payload(), good.substr(1)); }},
        {"same size, other bytes", [&] { test::write_file(payload(), std::string(good.size(), 'x')); }},
        {"symbolic link to the package", [&] { std::filesystem::create_symlink(elsewhere, payload()); }},
        {"missing", [] {}},
        {"a directory", [&] { std::filesystem::create_directory(payload()); }},
        {"a named pipe", [&] { ASSERT_EQ(::mkfifo(payload().c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        // Removes whatever form the last case left. A symbolic link is removed without touching
        // its target, so the copy elsewhere survives. For the "missing" case this line is the
        // whole setup.
        std::filesystem::remove_all(payload());
        c.make();
        expect_refused(apply_program("install"), "package", c.what);
        // A refused payload must not leave a copy behind either.
        EXPECT_EQ(staging_directories(), staging_before_) << c.what;
    }
}

TEST_F(ApplierTest, RefusesAPackageWithOtherControlFields) {
    // One field at a time is off: the name, the architecture, then the version, which is 1.0.30
    // where 1.0.29 is expected. apply_package passes a matching checksum and size, so only the
    // control fields can give these packages away.
    for (const test::PackageRecipe& recipe :
         {test::PackageRecipe{.name = "orv-stream-other", .version = "1.0.29"},
          test::PackageRecipe{.version = "1.0.29", .architecture = "all"},
          test::PackageRecipe{.version = "1.0.30"}}) {
        const Outcome outcome = apply_package(test_package(recipe), "1.0.29", "install");
        expect_refused(outcome, "package", recipe.name + " " + recipe.version + " " + recipe.architecture);
    }
}

TEST_F(ApplierTest, RefusesAnUnknownOperationWord) {
    expect_refused(apply_program("purge"), "operation", "purge");
    expect_refused(apply_program(""), "operation", "empty");
}

TEST_F(ApplierTest, RefusesWhileTheHostApplicationRuns) {
    ScratchDirectory dir;
    const auto engine = dir.path() / "orv-engine-host";
    // A copy, because the second case deletes the executable while it runs, and that must not be
    // the system's own sleep.
    std::filesystem::copy_file("/usr/bin/sleep", engine);
    struct Case {
        const char* what;
        std::filesystem::path program; // what the process runs
        std::string link;              // the name it is started by (its comm)
        bool remove_program;
    };
    for (const Case& c : {Case{"comm orv-stream", "/usr/bin/sleep", "orv-stream", false},
                          Case{"replaced orv-engine-host executable", engine, "sleeper", true}}) {
        const auto link = dir.path() / c.link;
        // The kernel takes a process's comm from the name it was started by, while /proc/<pid>/exe
        // leads to the link's target. The first case is thus recognisable only by comm, the second
        // only by its executable.
        std::filesystem::create_symlink(c.program, link);
        const pid_t pid = ::fork();
        // Until the exec this child is a copy of the test process, so it does nothing but exec, or
        // _exit if that fails; returning would run the remaining tests twice.
        if (pid == 0) {
            const char* argv[] = {link.c_str(), "1000000", nullptr};
            ::execv(link.c_str(), const_cast<char**>(argv));
            ::_exit(127);
        }
        const auto comm = std::filesystem::path("/proc") / std::to_string(pid) / "comm";
        while (test::file_text(comm) != c.link + "\n") ::usleep(1000); // until the exec happened
        // Must come after the exec, which still needs the file. The running process keeps the
        // deleted file open, and Linux then shows its path with " (deleted)" appended.
        if (c.remove_program) std::filesystem::remove(c.program);
        expect_refused(apply_program("install"), "running", c.what);
        ::kill(pid, SIGKILL);
        // Reaping matters: a killed process keeps its /proc entry until it is waited for, and the
        // next case could find it there.
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::filesystem::remove(link);
    }
}

TEST_F(ApplierTest, RefusesWhileAnotherProgramHoldsThePackageLock) {
    // Copies of the lock files are mounted over the real ones in a private
    // namespace and locked there; the machine's own lock is untouched.
    std::vector<std::string> preparation;
    for (const char* name : {"lock-frontend", "lock"}) {
        const auto copy = packages_.path() / name;
        test::write_file(copy, "");
        const std::string real = std::string("/var/lib/dpkg/") + name;
        if (!std::filesystem::exists(real)) GTEST_SKIP() << real << " does not exist here";
        preparation.insert(preparation.end(), {"--bind", copy.string(), real});
    }
    // Both copies are mounted in both rounds but only one is locked, so each lock on its own must
    // be enough for "busy".
    for (const char* locked : {"/var/lib/dpkg/lock-frontend", "/var/lib/dpkg/lock"}) {
        std::vector<std::string> steps = preparation;
        steps.insert(steps.end(), {"--lock", locked});
        const auto outcome = apply_in_namespace(steps, "install", wizard_uid());
        if (!outcome) GTEST_SKIP() << "no private mount namespace here";
        expect_refused(*outcome, "busy", locked);
    }
    // Counter-check with the same mounts and no lock. An update with nothing installed gets past
    // the lock check and fails on the version rule, so "busy" above came from the locks and not
    // from the mounts.
    const auto unlocked = apply_in_namespace(preparation, "update", wizard_uid());
    ASSERT_TRUE(unlocked);
    expect_refused(*unlocked, "version", "the copies without a lock");
}

TEST_F(ApplierTest, RefusesAnUnsupportedSystem) {
    const auto release = packages_.path() / "os-release";
    test::write_file(release, "NAME=\"Fedora Linux\"\nID=fedora\n");
    // The replacement is visible only inside the applier's namespace; the machine keeps its own
    // /etc/os-release.
    const auto outcome = apply_in_namespace({"--bind", release.string(), "/etc/os-release"}, "install", wizard_uid());
    if (!outcome) GTEST_SKIP() << "no private mount namespace here";
    expect_refused(*outcome, "unsupported", "fedora");
}

TEST_F(ApplierTest, RefusesWhenThereIsNoRoom) {
    // A payload that claims more than the disk holds.
    const auto package = test_package({.version = "1.0.29"});
    ScratchDirectory dir;
    ASSERT_EQ(::chown(dir.path().c_str(), wizard_user, wizard_user), 0);
    std::filesystem::copy_file(package, dir.path() / payload_name);
    // Claims 2^60 bytes, one EiB, for a small file. The size does not match either, so getting
    // "space" instead of "package" shows that room is checked before the file is compared.
    const Outcome huge = run_applier({driver, dir.path().string(), "install", "1.0.29", checksum(package),
                                      std::to_string(std::uint64_t{1} << 60)},
                                     environment_with_uid(wizard_uid()), "APPLY");
    expect_refused(huge, "space", "payload larger than the disk");
    // No staging directory can be made.
    const auto outcome = apply_in_namespace({"--readonly-tmpfs", "/var/tmp"}, "install", wizard_uid());
    if (!outcome) GTEST_SKIP() << "no private mount namespace here";
    // Failing to create the staging directory is reported under the same key as a full disk.
    expect_refused(*outcome, "space", "read-only /var/tmp");
}

TEST_F(ApplierTest, NothingChangesUnlessTheWizardConfirms) {
    // Only the exact line APPLY confirms. End of input, another word and even a trailing space all
    // count as a refusal by the user.
    for (const std::optional<std::string>& answer : {std::optional<std::string>{}, std::optional<std::string>{"NO"},
                                                     std::optional<std::string>{"APPLY "}}) {
        std::set<std::string> staged;
        const Outcome outcome = apply_program("install", answer, [&] {
            // While it waits, the package sits in exactly one new private directory.
            for (const auto& dir : staging_directories())
                if (!staging_before_.contains(dir)) staged.insert(dir);
        });
        // Has to stop the test when nothing was staged, because reading the first element of an
        // empty set is undefined.
        ASSERT_EQ(staged.size(), 1u);
        const std::filesystem::path dir = *staged.begin();
        // Declining is no error in the protocol: no ERROR line follows, and only the exit status
        // tells the wizard.
        EXPECT_EQ(outcome.lines, std::vector<std::string>{"ORV-SETUP:READY"});
        EXPECT_EQ(outcome.status, not_confirmed);
        EXPECT_FALSE(std::filesystem::exists(dir)) << "staging directory left behind";
        EXPECT_EQ(test::dpkg_state().status, "");
    }
}

TEST_F(ApplierTest, ChecksAgainAfterTheConfirmation) {
    // The host application started while the wizard asked the user.
    ScratchDirectory dir;
    const auto link = dir.path() / "orv-stream";
    std::filesystem::create_symlink("/usr/bin/sleep", link);
    pid_t started = -1;
    // The first round of checks passed, as READY shows. The process started in the callback exists
    // before APPLY is sent, so only a second round after the confirmation can find it.
    const Outcome running = apply_program("install", "APPLY", [&] {
        started = ::fork();
        if (started == 0) {
            const char* argv[] = {link.c_str(), "1000000", nullptr};
            ::execv(link.c_str(), const_cast<char**>(argv));
            ::_exit(127);
        }
        const auto comm = std::filesystem::path("/proc") / std::to_string(started) / "comm";
        while (test::file_text(comm) != "orv-stream\n") ::usleep(1000);
    });
    ::kill(started, SIGKILL);
    // Collects the killed process so that no entry named orv-stream remains in /proc for the next
    // run below.
    int status = 0;
    ::waitpid(started, &status, 0);
    EXPECT_EQ(running.lines, (std::vector<std::string>{"ORV-SETUP:READY", "ORV-SETUP:ERROR:running"}));
    EXPECT_EQ(running.status, 1);
    EXPECT_EQ(test::dpkg_state().status, "");

    // Another program installed a newer version meanwhile.
    const auto newer = test_package({.version = "1.0.30"});
    // install requires that no host package is installed, which was true before READY and is not
    // after the callback. dpkg needs the package lock for this, so the applier must not hold that
    // lock while it waits.
    const Outcome version = apply_program("install", "APPLY", [&] { install_with_dpkg(newer); });
    EXPECT_EQ(version.lines, (std::vector<std::string>{"ORV-SETUP:READY", "ORV-SETUP:ERROR:version"}));
    EXPECT_EQ(version.status, 1);
    // The refusal leaves the other program's installation as it was.
    EXPECT_EQ(test::dpkg_state().version, "1.0.30");
}

TEST_F(ApplierTest, TheStagedCopyIsPrivateAndIdentical) {
    std::string copied;
    mode_t mode = 0;
    // Without confirmation the directory is gone once the run ends, so its mode and content have
    // to be taken in the callback. If no new directory were found, mode would stay 0 and the check
    // below would fail.
    apply_program("install", std::nullopt, [&] {
        for (const auto& dir : staging_directories()) {
            if (staging_before_.contains(dir)) continue;
            struct stat info{};
            ::lstat(dir.c_str(), &info);
            // Drops the file type bits but keeps set-id and sticky bits, so 0700 means owner
            // access and nothing more.
            mode = info.st_mode & 07777;
            copied = test::file_text(std::filesystem::path(dir) / "package.deb");
        }
    });
    EXPECT_EQ(mode, 0700u);
    EXPECT_EQ(copied, test::file_text(payload()));
}

// One lifecycle step: the host package's state before (made with dpkg from
// packages the test builds), the operation, and what must follow.
struct Scenario {
    const char* name;
    std::vector<std::string> before; // "V" installs test package V with a conffile; "-" removes; "payload" installs the payload
    const char* operation;
    const char* result; // "success" or an error key
    // Empty when dpkg has no record of the package; "config-files" when it was removed but its
    // configuration remains.
    const char* status_after;
    const char* version_after;
};

TEST_F(ApplierTest, InstallsUpdatesRepairsAndRemovesThePackage) {
    // The payload is 1.0.29, which gives the rules: install needs no installed package (leftover
    // configuration is allowed), update an older one, repair the same version, and uninstall a
    // package that is installed or has configuration left. The payload disappears completely on
    // removal, while the test packages carry a conffile, so dpkg keeps a "config-files" record
    // with their version.
    const std::vector<Scenario> scenarios{
        {"install on a clean machine", {}, "install", "success", "installed", "1.0.29"},
        {"update from an older version", {"1.0.28"}, "update", "success", "installed", "1.0.29"},
        {"repair reinstalls the same version", {"payload"}, "repair", "success", "installed", "1.0.29"},
        {"uninstall removes it", {"payload"}, "uninstall", "success", "", ""},
        {"uninstall keeps configuration", {"1.0.28"}, "uninstall", "success", "config-files", "1.0.28"},
        {"uninstall again with configuration left", {"1.0.28", "-"}, "uninstall", "success", "config-files", "1.0.28"},
        {"install over configuration left", {"1.0.28", "-"}, "install", "success", "installed", "1.0.29"},
        {"install when installed", {"payload"}, "install", "version", "installed", "1.0.29"},
        {"update to the same version", {"payload"}, "update", "version", "installed", "1.0.29"},
        {"repair of another version", {"1.0.28"}, "repair", "version", "installed", "1.0.28"},
        {"no downgrade", {"1.0.30"}, "update", "version", "installed", "1.0.30"},
        {"no downgrade by repair", {"1.0.30"}, "repair", "version", "installed", "1.0.30"},
        {"update of nothing", {}, "update", "version", "", ""},
        {"uninstall of nothing", {}, "uninstall", "version", "", ""},
    };
    for (const auto& s : scenarios) {
        // Adds the scenario's name to each failure message, including those raised in the helpers.
        SCOPED_TRACE(s.name);
        // A purge, so that configuration left by the previous scenario does not change the
        // starting state of this one.
        remove_host_package();
        for (const auto& step : s.before) {
            // Uses dpkg --remove and not a purge: keeping the conffile is what produces the
            // leftover configuration state.
            if (step == "-")
                ASSERT_EQ(test::run_program({"/usr/bin/dpkg", "--remove", std::string(host_package)}), 0);
            else if (step == "payload")
                install_with_dpkg(payload());
            else
                install_with_dpkg(test_package({.version = step, .conffile = true}));
        }
        const Outcome outcome = apply_program(s.operation);
        if (std::string(s.result) == "success")
            expect_success(outcome, s.name);
        else
            expect_refused(outcome, s.result, s.name);
        // Read after refusals too, where it must still show the state the before steps made.
        const test::DpkgState after = test::dpkg_state();
        EXPECT_EQ(after.status, s.status_after);
        EXPECT_EQ(after.version, s.version_after);
    }
}

TEST_F(ApplierTest, APackageCommandThatFailsEndsAsTransaction) {
    // apt-get cannot satisfy the dependency and changes nothing.
    const auto package = test_package({.version = "1.0.29", .depends = "orv-no-such-package-for-tests"});
    const Outcome outcome = apply_package(package, "1.0.29", "install");
    // Shows that the run got as far as the package command and was not stopped by one of the
    // earlier checks.
    EXPECT_TRUE(outcome.has("ORV-SETUP:STAGE:application"));
    // READY, STAGE and ERROR make three lines, so a fourth can only be text from the package tool.
    EXPECT_GT(outcome.lines.size(), 3u) << "the package tool's output is forwarded";
    EXPECT_EQ(outcome.last(), "ORV-SETUP:ERROR:transaction");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(test::dpkg_state().status, "");
}

TEST_F(ApplierTest, TheResultIsConfirmedFromThePackageDatabase) {
    install_with_dpkg(test_package({.version = "1.0.28", .conffile = true}));
    // Calls confirm directly, without an applier run, and turns a thrown failure into its key. An
    // empty key means that the database matched the operation.
    auto key = [](Operation op, const char* version) { return test::failure_of([&] { confirm(op, version); }); };
    // As after an apt-get that exited with 0 but left the old version.
    EXPECT_EQ(key(Operation::update, "1.0.29"), "transaction");
    // dpkg compares the numeric parts of versions as numbers, so 1.0.028 and 1.0.28 are equal to
    // it. The confirmation has to compare text to tell them apart.
    EXPECT_EQ(key(Operation::update, "1.0.028"), "transaction") << "the exact version text";
    EXPECT_EQ(key(Operation::repair, "1.0.28"), "");
    EXPECT_EQ(key(Operation::uninstall, "1.0.29"), "transaction");
    ASSERT_EQ(test::run_program({"/usr/bin/dpkg", "--remove", std::string(host_package)}), 0);
    EXPECT_EQ(key(Operation::uninstall, "1.0.29"), "") << "configuration left counts as removed";
    // The version left in the record is 1.0.28 and matches, but the status is "config-files". An
    // install counts as done only when the package is really installed.
    EXPECT_EQ(key(Operation::install, "1.0.28"), "transaction");
}

TEST(TransactionCommand, IsExactlyThePackageToolsCommandLine) {
    const std::filesystem::path staged = "/var/tmp/orv-stream-setup-abcdef/package.deb";
    // The options make apt run unattended. A lock timeout of 0 fails at once when another program
    // holds the lock, Use-Pty=0 keeps dpkg off a pseudo-terminal, --assume-yes replaces the
    // prompts, and --no-remove makes apt give up instead of removing other packages.
    const std::vector<std::string> apt{"/usr/bin/apt-get", "-o", "DPkg::Lock::Timeout=0", "-o", "Dpkg::Use-Pty=0",
                                       "--assume-yes", "--no-remove", "install"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    EXPECT_EQ(transaction_command(Operation::install, staged), with(apt, {staged.string()}));
    EXPECT_EQ(transaction_command(Operation::update, staged), with(apt, {staged.string()}));
    // apt leaves a version that is already installed alone, so a repair has to ask for the
    // reinstallation.
    EXPECT_EQ(transaction_command(Operation::repair, staged), with(apt, {"--reinstall", staged.string()}));
    // Removal works on the package name, so it needs no staged file and takes an empty path.
    EXPECT_EQ(transaction_command(Operation::uninstall, {}),
              (std::vector<std::string>{"/usr/bin/dpkg", "--remove", "orv-stream-host"}));
}

// The background check in a private mount namespace where the machine looks
// different; the machine itself is untouched.
TEST_F(ApplierTest, TheBackgroundCheckSeesWhatTheMachineShows) {
    const auto package = test_package({.version = "1.0.29"});
    // The driver below is told the version, checksum and size of the test package, so that package
    // has to replace the delivered payload.
    std::filesystem::copy_file(package, payload(), std::filesystem::copy_options::overwrite_existing);
    const auto fedora = packages_.path() / "os-release";
    test::write_file(fedora, "ID=fedora\n");
    const auto not_executable = packages_.path() / "pkexec";
    test::write_file(not_executable, "");
    const auto lock_copy = packages_.path() / "lock";
    test::write_file(lock_copy, "");
    struct Case {
        const char* what;
        std::vector<std::string> preparation;
        std::string expected;
    };
    // A locked package manager sets only busy and is no error. In the two cases with an error,
    // space is 0 although the disk is the same as in the first case, so space means something only
    // while error is empty.
    const std::string good = "error=\npayload_error=\nstatus=\nrunning=0\nbusy=0\nspace=1\n";
    const std::vector<Case> cases{
        {"as it is", {}, good},
        {"unsupported system", {"--bind", fedora.string(), "/etc/os-release"},
         "error=unsupported\npayload_error=\nstatus=\nrunning=0\nbusy=0\nspace=0\n"},
        {"pkexec not executable", {"--bind", not_executable.string(), "/usr/bin/pkexec"},
         "error=transaction\npayload_error=\nstatus=\nrunning=0\nbusy=0\nspace=0\n"},
        {"package manager locked",
         {"--bind", lock_copy.string(), "/var/lib/dpkg/lock", "--lock", "/var/lib/dpkg/lock"},
         "error=\npayload_error=\nstatus=\nrunning=0\nbusy=1\nspace=1\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> command{namespace_runner};
        command.insert(command.end(), c.preparation.begin(), c.preparation.end());
        for (const std::string& word : {std::string("--"), std::string(ORV_PROBE_DRIVER), wizard_.path().string(),
                                        std::string("1.0.29"), checksum(package),
                                        std::to_string(std::filesystem::file_size(package))})
            command.push_back(word);
        Child child(command, test::environment_without({}));
        // The check takes no input; it prints its findings and ends.
        child.close_input();
        const std::string output = child.read_rest();
        const int status = child.wait();
        if (status == 77) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(output, c.expected) << c.what;
        EXPECT_EQ(status, 0) << c.what;
    }
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> arguments;
    std::optional<long> user; // run as this user instead of the test's own
    std::string output;       // standard output and error together
    int status;
};

// googletest uses this to print a parameter. Without it, a struct that has no stream operator is
// shown as raw bytes.
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, AnswersEachCommandLine) {
    const auto& c = GetParam();
    std::vector<std::string> command;
    if (c.user) {
        if (::geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
        // Puts the runner in front, so that the program starts under the other uid.
        command = {namespace_runner, "--user", std::to_string(*c.user), "--"};
    }
    command.push_back(program);
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    Child child(command, test::environment_without({"PKEXEC_UID"}), true);
    child.close_input();
    const std::string output = child.read_rest();
    const int status = child.wait();
    // 77 is the runner's status, so it counts as a skip only when the runner was used. From the
    // program itself it would be a failure.
    if (c.user && status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(status, c.status);
}

// --apply takes exactly two more words. Wrong usage exits with 2 and prints nothing; only the
// wizard without a desktop explains itself. That case runs as user 65534 because root without
// arguments exits silently, as the next test shows. The lambda turns the case name into the test
// name, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"version", {"--version"}, std::nullopt, "ORV Stream Setup 1.0.29\n", 0},
        CommandLineCase{"version_with_more", {"--version", "x"}, std::nullopt, "", 2},
        CommandLineCase{"unknown_option", {"--help"}, std::nullopt, "", 2},
        CommandLineCase{"apply_too_few", {"--apply", "/tmp"}, std::nullopt, "", 2},
        CommandLineCase{"apply_too_many", {"--apply", "/tmp", "install", "x"}, std::nullopt, "", 2},
        CommandLineCase{"wizard_without_desktop", {}, 65534,
                        "ORV Stream Setup requires a graphical desktop and GTK 3.\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RootWithoutArguments, ExitsWithoutOutput) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    Child child({program}, test::environment_without({}), true);
    child.close_input();
    // The exit status is the same 2 that an ordinary user gets without a desktop, but root gets no
    // message.
    EXPECT_EQ(child.read_rest(), "");
    EXPECT_EQ(child.wait(), 2);
}

// Returns a command's standard output and expects exit status 0. The output is read to its end
// before the wait, so a long listing cannot block the child on a full pipe. EXPECT is needed here
// because an ASSERT can only be used in a function that returns void.
std::string program_output(const std::vector<std::string>& command) {
    Child child(command, test::environment_without({}));
    child.close_input();
    std::string output = child.read_rest();
    EXPECT_EQ(child.wait(), 0) << command[0];
    return output;
}

TEST(DeliveredPayload, IsTheHostPackageWithThisBuildsPrograms) {
    EXPECT_EQ(program_output({"/usr/bin/dpkg-deb", "-f", ORV_SETUP_PAYLOAD, "Package", "Version", "Architecture"}),
              "Package: orv-stream-host\nVersion: 1.0.29\nArchitecture: amd64\n");
    const std::string contents = program_output({"/usr/bin/dpkg-deb", "--contents", ORV_SETUP_PAYLOAD});
    // Splits the program names at white space. Each one is searched for with the space before its
    // path and the line end after it, so a name that is only the beginning of a longer one, such
    // as orv-stream in orv-stream-host, does not count as found.
    std::istringstream programs(ORV_PAYLOAD_PROGRAMS);
    std::string name;
    while (programs >> name) EXPECT_NE(contents.find(" ./usr/bin/" + name + "\n"), std::string::npos) << name;
}

} // namespace
} // namespace orv::setup
