// The real orv-setup under Xvfb, driven through its accessibility tree by
// tests/setup/wizard_driver.py as an ordinary user, installs the payload it
// was built with and then removes it. pkexec is stood in for inside a private
// mount namespace by a setuid program that runs the applier as root with
// PKEXEC_UID, so the applier and the package tools run for real. The
// package's state is read with dpkg-query.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"
#include "wizard_support.h"

namespace orv::setup::test {
namespace {

constexpr uid_t user = 65534; // nobody

std::string package_state() {
    Child query({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", "orv-stream-host"},
                environment_without({}), true);
    query.close_input();
    std::string text = query.read_rest();
    query.wait();
    return text.find("no packages found") != std::string::npos ? "" : text;
}

void own(const std::filesystem::path& path) {
    ASSERT_EQ(::chown(path.c_str(), user, user), 0) << path;
}

class WizardEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the end-to-end run installs a package for real; run it as root (CI does)";
        lock_ = std::make_unique<PackageOperationsLock>();
        const std::string before = package_state();
        if (!before.empty() && !before.starts_with("not-installed"))
            GTEST_SKIP() << "orv-stream-host is on this machine (" << before << "); this test would change it";
        owns_package_ = true;
        ::chmod(scratch_.path().c_str(), 0755);
        wizard_ = scratch_.path() / "wizard";
        home_ = scratch_.path() / "home";
        std::filesystem::create_directories(wizard_);
        std::filesystem::create_directories(home_);
        std::filesystem::copy_file(ORV_SETUP_PROGRAM, wizard_ / "orv-setup");
        std::filesystem::copy_file(ORV_SETUP_PAYLOAD, wizard_ / "orv-stream.deb");
        std::filesystem::copy(ORV_SETUP_ASSETS, wizard_ / "assets", std::filesystem::copy_options::recursive);
        std::filesystem::copy_file(ORV_WIZARD_DRIVER, scratch_.path() / "wizard_driver.py");
        for (const auto& path : {wizard_, wizard_ / "orv-setup", wizard_ / "orv-stream.deb", wizard_ / "assets", home_})
            own(path);
        for (const auto& entry : std::filesystem::directory_iterator(wizard_ / "assets")) own(entry.path());
        standin_ = scratch_.path() / "pkexec";
        std::filesystem::copy_file(ORV_PKEXEC_STANDIN, standin_);
        ASSERT_EQ(::chown(standin_.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(standin_.c_str(), 04755), 0);
    }
    void TearDown() override {
        if (owns_package_) run_program({"/usr/bin/dpkg", "--purge", "orv-stream-host"});
    }

    // Runs the driver for one operation; its status, with its output shown.
    int drive(const std::string& operation, const VirtualDisplay& display) {
        std::vector<std::string> environment{"HOME=" + home_.string(), "DISPLAY=" + display.name(),
                                             "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "GSETTINGS_BACKEND=memory",
                                             // In sanitizer builds: GTK's caches at exit are not the
                                             // wizard's leaks (the in-process tests check those).
                                             "ASAN_OPTIONS=detect_leaks=0"};
        Child child({ORV_NAMESPACE_RUNNER, "--bind", standin_.string(), "/usr/bin/pkexec", "--user",
                     std::to_string(user), "--", "/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
                     (scratch_.path() / "wizard_driver.py").string(), (wizard_ / "orv-setup").string(), operation},
                    environment, true);
        child.close_input();
        const std::string output = child.read_rest();
        const int status = child.wait();
        std::cout << output;
        return status;
    }

    ScratchDirectory scratch_;
    std::filesystem::path wizard_;
    std::filesystem::path home_;
    std::filesystem::path standin_;
    std::unique_ptr<PackageOperationsLock> lock_;
    bool owns_package_ = false;
};

TEST_F(WizardEndToEnd, InstallsAndThenUninstallsThePayloadForReal) {
    VirtualDisplay display("1024x768x24");
    ASSERT_EQ(drive("install", display), 0);
    EXPECT_EQ(package_state(), "installed 1.0.29");
    EXPECT_FALSE(std::filesystem::exists(home_ / ".config/autostart/orv-stream.desktop"));

    ASSERT_EQ(drive("uninstall", display), 0);
    const std::string after = package_state();
    EXPECT_TRUE(after.empty() || after.starts_with("not-installed") || after.starts_with("config-files")) << after;
    // The stand-in lived only in the test's namespace.
    struct stat real{};
    ASSERT_EQ(::stat("/usr/bin/pkexec", &real), 0);
    struct stat standin{};
    ASSERT_EQ(::stat(standin_.c_str(), &standin), 0);
    EXPECT_NE(real.st_ino, standin.st_ino);
}

} // namespace
} // namespace orv::setup::test
