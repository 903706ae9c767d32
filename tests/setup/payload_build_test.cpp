// The build step that makes the host package and the constants compiled into
// orv-setup, run on deliverables made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orv/setup/payload.h"
#include "test_support.h"

namespace orv::setup {
namespace {

using test::file_text;
using test::ScratchDirectory;
using test::write_file;

// Each test gets a fresh scratch directory in which SetUp places two deliverables and a manifest
// naming them. build() runs the CMake script over that manifest, leaving a package at package_ and
// a generated source file at constants_. The tests then read the package back through dpkg_deb()
// and compare it with the constants. Nothing is built in SetUp, so a test calls build() before it
// looks at either output.
class PayloadBuildTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A real program, because with "auto" the Depends field is computed from the programs and
        // has to come out starting with libc6.
        std::filesystem::copy_file("/usr/bin/true", dir_.path() / "probe-program");
        write_file(dir_.path() / "orv_webrtc.h", "int orv_webrtc_version(void);\n");
        // One line per file: "file", the target without a leading slash, then the source. The
        // target usr/bin/orv-codec-probe is listed in the package as ./usr/bin/orv-codec-probe.
        write_file(manifest_, "file usr/bin/orv-codec-probe " + (dir_.path() / "probe-program").string() +
                                  "\nfile usr/include/orv/orv_webrtc.h " + (dir_.path() / "orv_webrtc.h").string() +
                                  "\n");
    }
    int build(const std::string& depends = "auto") {
        // The -D definitions must precede -P, since CMake in script mode sets only the variables
        // it has met before the script.
        return test::run_program({ORV_CMAKE_COMMAND, "-DMANIFEST=" + manifest_.string(),
                                  "-DWORK=" + (dir_.path() / "work").string(), "-DPACKAGE=" + package_.string(),
                                  "-DVERSION=1.0.29", "-DDEPENDS=" + depends, "-DPREBUILT=",
                                  "-DTEMPLATE=" ORV_PAYLOAD_TEMPLATE, "-DCONSTANTS=" + constants_.string(), "-P",
                                  ORV_PAYLOAD_SCRIPT});
    }
    std::string dpkg_deb(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{"/usr/bin/dpkg-deb"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        test::Child child(command, test::environment_without({}));
        child.close_input();
        // Read to the end before waiting: a child whose output fills the pipe would otherwise
        // block and never exit.
        std::string output = child.read_rest();
        EXPECT_EQ(child.wait(), 0);
        return output;
    }

    ScratchDirectory dir_;
    // The paths are initialised from dir_, so dir_ must stay declared before them.
    std::filesystem::path manifest_ = dir_.path() / "manifest.txt";
    std::filesystem::path package_ = dir_.path() / "orv-stream.deb";
    std::filesystem::path constants_ = dir_.path() / "expected_payload.cpp";
};

TEST_F(PayloadBuildTest, ThePackageCarriesTheDeliverablesAndTheConstantsDescribeIt) {
    ASSERT_EQ(build(), 0);
    const std::string constants = file_text(constants_);
    // Digest and size are taken from the package just built, so constants written for any other
    // build fail here.
    EXPECT_NE(constants.find("{\"1.0.29\", \"" + checksum(package_) + "\", " +
                             std::to_string(std::filesystem::file_size(package_)) + "ULL}"),
              std::string::npos)
        << constants;
    EXPECT_EQ(dpkg_deb({"-f", package_.string(), "Package", "Version", "Architecture"}),
              "Package: orv-stream-host\nVersion: 1.0.29\nArchitecture: amd64\n");
    // Asked for a single field, dpkg-deb prints the bare value without "Depends: ".
    EXPECT_TRUE(dpkg_deb({"-f", package_.string(), "Depends"}).starts_with("libc6")) << "computed from the programs";
    const std::string contents = dpkg_deb({"--contents", package_.string()});
    EXPECT_NE(contents.find("-rwxr-xr-x root/root"), std::string::npos);
    EXPECT_NE(contents.find(" ./usr/bin/orv-codec-probe\n"), std::string::npos) << contents;
    EXPECT_NE(contents.find(" ./usr/include/orv/orv_webrtc.h\n"), std::string::npos) << contents;
}

TEST_F(PayloadBuildTest, UnchangedDeliverablesGiveTheSamePackageAndChangedOnesANewDigest) {
    ASSERT_EQ(build(), 0);
    const std::string first = checksum(package_);
    const auto written = std::filesystem::last_write_time(constants_);
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(checksum(package_), first);
    EXPECT_EQ(std::filesystem::last_write_time(constants_), written) << "rewritten without need (relinks orv-setup)";

    // Rebuilt from scratch, the package is byte for byte the same.
    std::filesystem::remove_all(dir_.path() / "work");
    // With the work directory and the package both gone, the next build has no earlier result to
    // reuse.
    std::filesystem::remove(package_);
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(checksum(package_), first);

    write_file(dir_.path() / "orv_webrtc.h", "int orv_webrtc_version(void); /* changed */\n");
    ASSERT_EQ(build(), 0);
    EXPECT_NE(checksum(package_), first);
    // The constants must follow the package, or orv-setup would expect the old digest.
    EXPECT_NE(file_text(constants_).find(checksum(package_)), std::string::npos);
}

TEST_F(PayloadBuildTest, AGivenDependsFieldIsUsedAsItIs) {
    ASSERT_EQ(build("libc6"), 0);
    EXPECT_EQ(dpkg_deb({"-f", package_.string(), "Depends"}), "libc6\n");
}

} // namespace
} // namespace orv::setup
