// The applier against a caller that works against it, as root with
// PKEXEC_UID set like pkexec starts it: a caller that stops reading, signals
// its process group, lowers its limits, hands down its environment, or feeds
// outside text into the line protocol. The package transaction always runs to
// its end, and the package state is read with dpkg-query and apt-get check.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orv/setup/payload.h"
#include "test_support.h"

namespace orv::setup {
namespace {

using test::Child;
using test::ScratchDirectory;

constexpr uid_t wizard_user = 4242;
const std::string program = ORV_SETUP_PROGRAM;
const std::string driver = ORV_APPLY_DRIVER;

std::set<std::string> staging_directories() {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/var/tmp"))
        if (entry.path().filename().string().starts_with("orv-stream-setup-")) found.insert(entry.path().string());
    return found;
}

std::vector<std::string> environment(const std::vector<std::string>& extra = {}) {
    auto result = test::environment_without({"PKEXEC_UID"});
    result.push_back("PKEXEC_UID=" + std::to_string(wizard_user));
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

bool protocol_line(const std::string& line) { return line.starts_with("ORV-SETUP:"); }

class HostileCaller : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the applier runs as root, as pkexec would start it; run as root (CI does)";
        lock_ = std::make_unique<test::PackageOperationsLock>();
        const auto before = test::dpkg_state();
        if (!before.status.empty())
            GTEST_SKIP() << "orv-stream-host is on this machine (" << before.status << "); these tests would change it";
        guard_ = std::make_unique<test::PurgeGuard>();
        ASSERT_EQ(::chown(wizard_.path().c_str(), wizard_user, wizard_user), 0);
        staging_before_ = staging_directories();
    }
    void TearDown() override {
        if (!guard_) return;
        guard_.reset(); // the package goes first, whatever the test left
        EXPECT_EQ(staging_directories(), staging_before_) << "a staging directory was left behind";
    }

    // Delivers a package built from `recipe` as the payload and returns the
    // driver's command line for `op` on it.
    std::vector<std::string> deliver(const test::PackageRecipe& recipe, const std::string& op = "install") {
        const auto package = test::build_package(packages_.path(), recipe);
        std::filesystem::copy_file(package, wizard_.path() / payload_name,
                                   std::filesystem::copy_options::overwrite_existing);
        return {driver, wizard_.path().string(), op, recipe.version, checksum(package),
                std::to_string(std::filesystem::file_size(package))};
    }

    ScratchDirectory wizard_;
    ScratchDirectory packages_;
    std::unique_ptr<test::PackageOperationsLock> lock_;
    std::unique_ptr<test::PurgeGuard> guard_;
    std::set<std::string> staging_before_;
};

// Whether this process (and so the applier it starts) may raise a hard
// resource limit: CAP_SYS_RESOURCE in its effective set.
bool may_raise_hard_limits() {
    const std::string status = test::file_text("/proc/self/status");
    const auto at = status.find("CapEff:\t");
    if (at == std::string::npos) return false;
    const unsigned long long effective = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (effective >> 24) & 1; // CAP_SYS_RESOURCE
}

// What the caller does once dpkg has begun to unpack.
struct Interference {
    const char* name;
    std::vector<std::string> launcher; // put before the applier's command line
    std::function<void(Child&)> act;
    bool still_reading; // the caller reads the rest of the output afterwards
    bool installs;      // false: the transaction must fail cleanly instead
};

TEST_F(HostileCaller, TheTransactionRunsToItsEndWhateverTheCallerDoes) {
    const std::vector<Interference> cases{
        {"the caller closes the pipe it reads", {}, [](Child& child) { child.close_output(); }, false, true},
        {"an interrupt and a hang-up to the caller's process group", {},
         [](Child& child) {
             ::kill(-child.pid(), SIGINT);
             ::kill(-child.pid(), SIGHUP);
         },
         true, true},
        // 1 MiB while the package holds a file four times as large: the soft
        // limit alone, and both as a shell's "ulimit -f 1024" sets them. Only
        // a root process with CAP_SYS_RESOURCE can raise a hard limit; without
        // it dpkg could not even rewrite its status file, so no transaction
        // may start at all.
        {"a soft file size limit far below the package's files", {"/usr/bin/prlimit", "--fsize=1048576:unlimited", "--"},
         [](Child&) {}, true, true},
        {"a hard file size limit far below the package's files", {"/usr/bin/prlimit", "--fsize=1048576:1048576", "--"},
         [](Child&) {}, true, may_raise_hard_limits()},
    };
    const auto command = deliver({.version = "1.0.29", .zeros = 4 << 20});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> line = c.launcher;
        line.insert(line.end(), command.begin(), command.end());
        Child child(line, environment(), false, true);
        std::vector<std::string> lines;
        bool unpacking = false;
        while (auto next = child.read_line()) {
            lines.push_back(*next);
            if (*next == "ORV-SETUP:READY") {
                child.write("APPLY\n");
                child.close_input();
            }
            if (next->starts_with("Preparing to unpack ")) {
                unpacking = true;
                c.act(child);
                if (!c.still_reading) break;
            }
        }
        EXPECT_EQ(unpacking, c.installs) << "whether dpkg began to unpack";
        const int status = child.wait();
        const auto state = test::dpkg_state();
        if (c.installs) {
            EXPECT_EQ(status, 0);
            if (c.still_reading) EXPECT_EQ(lines.empty() ? "" : lines.back(), "ORV-SETUP:RESULT:success");
            EXPECT_EQ(state.status, "installed");
            EXPECT_EQ(state.version, "1.0.29");
            std::error_code missing;
            EXPECT_EQ(std::filesystem::file_size("/usr/share/orv-stream-host-test/zeros", missing), std::uintmax_t{4} << 20);
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(lines, std::vector<std::string>{"ORV-SETUP:ERROR:transaction"});
            EXPECT_EQ(state.status, "");
        }
        EXPECT_EQ(test::apt_get_check(), 0) << "the package system must stay usable";
        EXPECT_EQ(staging_directories(), staging_before_);
        test::PurgeGuard next_case;
    }
}

TEST_F(HostileCaller, NobodyReadingBeforeTheConfirmationEndsTheRunCleanly) {
    // As in "orv-setup --apply DIR install | true": the reader is gone before
    // anything was written; the staged copy must not stay behind.
    Child child(deliver({.version = "1.0.29"}), environment());
    child.close_output();
    EXPECT_EQ(child.wait(), 125);
    EXPECT_EQ(staging_directories(), staging_before_);
    EXPECT_EQ(test::dpkg_state().status, "");
}

TEST_F(HostileCaller, LeftoversOfAKilledRunAreRemovedByTheNextRun) {
    const auto command = deliver({.version = "1.0.29"});
    auto start_waiting = [&](std::unique_ptr<Child>& child) {
        child = std::make_unique<Child>(command, environment());
        const auto line = child->read_line();
        ASSERT_EQ(line, std::optional<std::string>("ORV-SETUP:READY"));
    };
    auto new_staging = [&](const std::set<std::string>& known) {
        std::set<std::string> made;
        for (const auto& dir : staging_directories())
            if (!known.contains(dir)) made.insert(dir);
        return made;
    };
    // A run killed while it waited for the confirmation: nothing can clean up after SIGKILL.
    std::unique_ptr<Child> killed;
    start_waiting(killed);
    const auto left = new_staging(staging_before_);
    ASSERT_EQ(left.size(), 1u);
    ::kill(killed->pid(), SIGKILL);
    killed->wait();
    ASSERT_TRUE(std::filesystem::exists(*left.begin()));
    // A run that is still waiting keeps its folder.
    std::unique_ptr<Child> waiting;
    start_waiting(waiting);
    auto known = staging_before_;
    known.insert(left.begin(), left.end());
    const auto in_use = new_staging(known);
    ASSERT_EQ(in_use.size(), 1u);
    // Look-alikes that are not leftovers of this program.
    const std::filesystem::path users = "/var/tmp/orv-stream-setup-user01";
    const std::filesystem::path link = "/var/tmp/orv-stream-setup-link01";
    const std::filesystem::path longer = "/var/tmp/orv-stream-setup-longer1";
    std::filesystem::create_directory(users);
    ASSERT_EQ(::chown(users.c_str(), wizard_user, wizard_user), 0);
    std::filesystem::create_directory_symlink(packages_.path(), link);
    std::filesystem::create_directory(longer);

    // The next run; it is refused (nothing to update) once past the authorization.
    Child next({driver, wizard_.path().string(), "update", command[3], command[4], command[5]}, environment());
    next.close_input();
    EXPECT_EQ(next.read_rest(), "ORV-SETUP:ERROR:version\n");
    EXPECT_EQ(next.wait(), 1);
    EXPECT_FALSE(std::filesystem::exists(*left.begin())) << "the killed run's folder stayed";
    EXPECT_TRUE(std::filesystem::exists(*in_use.begin())) << "a living run's folder was removed";
    for (const auto& kept : {users, link, longer}) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
        std::filesystem::remove(kept);
    }
    waiting->close_input();
    EXPECT_EQ(waiting->wait(), 125);
}

TEST_F(HostileCaller, TheCallersEnvironmentReachesNoPackageTool) {
    // An apt configuration with a hook that would run as root, named by the
    // caller's environment (as "sudo -E" or a lax policy would hand it down).
    const auto marker = packages_.path() / "hook-ran";
    const auto apt_config = packages_.path() / "apt.conf";
    test::write_file(apt_config, "DPkg::Pre-Invoke {\"/usr/bin/touch " + marker.string() + "\";};\n");
    Child child(deliver({.version = "1.0.29", .postinst = "env > /var/tmp/orv-setup-test-postinst-environment"}),
                environment({"APT_CONFIG=" + apt_config.string(), "ORV_CALLER_VARIABLE=1"}));
    std::vector<std::string> lines;
    while (auto next = child.read_line()) {
        lines.push_back(*next);
        if (*next == "ORV-SETUP:READY") {
            child.write("APPLY\n");
            child.close_input();
        }
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(lines.empty() ? "" : lines.back(), "ORV-SETUP:RESULT:success");
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the caller's apt configuration ran its hook as root";
    const std::string seen = test::file_text("/var/tmp/orv-setup-test-postinst-environment");
    std::filesystem::remove("/var/tmp/orv-setup-test-postinst-environment");
    EXPECT_EQ(seen.find("ORV_CALLER_VARIABLE"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("PKEXEC_UID"), std::string::npos) << seen;
    EXPECT_NE(seen.find("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"), std::string::npos) << seen;
    EXPECT_EQ(test::dpkg_state().status, "installed");
}

TEST_F(HostileCaller, OutsideTextNeverBecomesAProtocolLine) {
    // Output of the package tools (here a maintainer script) that looks like
    // protocol lines or carries control bytes.
    Child child(deliver({.version = "1.0.29",
                         .postinst = "printf 'ORV-SETUP:ERROR:forged\\nORV-SETUP:RESULT:success\\n'\n"
                                     "printf 'bell\\007 and escape\\033[31m red\\n'"}),
                environment());
    std::vector<std::string> lines;
    while (auto next = child.read_line()) {
        lines.push_back(*next);
        if (*next == "ORV-SETUP:READY") {
            child.write("APPLY\n");
            child.close_input();
        }
    }
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::string> protocol;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(protocol), protocol_line);
    EXPECT_EQ(protocol, (std::vector<std::string>{"ORV-SETUP:READY", "ORV-SETUP:STAGE:application",
                                                  "ORV-SETUP:RESULT:success"}));
    for (const char* relayed : {"\\x4fRV-SETUP:ERROR:forged", "\\x4fRV-SETUP:RESULT:success",
                                "bell\\x07 and escape\\x1b[31m red"})
        EXPECT_NE(std::find(lines.begin(), lines.end(), relayed), lines.end()) << relayed;

    // A system message that names the caller's relative directory, which
    // holds a line feed and a protocol line; here the current directory is
    // gone, so the directory cannot even be made absolute.
    ScratchDirectory gone;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(gone.path());
    std::filesystem::remove(gone.path());
    Child forged({program, "--apply", "x\nORV-SETUP:RESULT:success\n", "install"}, environment());
    std::filesystem::current_path(cwd);
    forged.close_input();
    EXPECT_EQ(forged.read_rest(), "ORV-SETUP:ERROR:package\n");
    EXPECT_EQ(forged.wait(), 1);
}

} // namespace
} // namespace orv::setup
