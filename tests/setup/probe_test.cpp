// The background check on this machine, with payloads built by the test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "orv/setup/payload.h"
#include "orv/setup/probe.h"
#include "orv/setup/system.h"
#include "test_support.h"

namespace orv::setup {
namespace {

using test::ScratchDirectory;

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/pkexec", X_OK) != 0)
            GTEST_SKIP() << "/usr/bin/pkexec is missing; scripts/bootstrap installs it";
        const auto built = test::build_package(scratch_.path(), {.version = "1.0.29"});
        std::filesystem::copy_file(built, payload_file());
        expected_ = {"1.0.29", checksum(built), std::filesystem::file_size(built)};
    }
    std::filesystem::path payload_file() const { return wizard_.path() / "orv-stream.deb"; }

    ScratchDirectory scratch_;
    ScratchDirectory wizard_;
    ExpectedPayload expected_;
};

TEST_F(ProbeTest, ReportsTheMachineAndAGoodPayload) {
    test::PackageOperationsLock serialised; // the package state and lock are stable meanwhile
    Probe probe;
    check(probe, wizard_.path(), "", expected_);
    ASSERT_TRUE(probe.done.load());
    EXPECT_EQ(probe.error, "");
    EXPECT_EQ(probe.payload_error, "");
    EXPECT_EQ(probe.stamp, payload_stamp(payload_file()));
    const test::DpkgState state = test::dpkg_state();
    EXPECT_EQ(probe.status, state.status);
    EXPECT_EQ(probe.version, state.version);
    EXPECT_FALSE(probe.busy);
    EXPECT_TRUE(probe.space);
}

TEST_F(ProbeTest, HashesAPayloadAgainOnlyWhenItsStampChanged) {
    Probe first;
    check(first, wizard_.path(), "", expected_);
    ASSERT_EQ(first.payload_error, "");

    // Same size, other bytes: a new stamp, so the next check hashes it and refuses it.
    std::string bytes = test::file_text(payload_file());
    bytes[bytes.size() / 2] ^= 0x5a;
    test::write_file(payload_file(), bytes);
    Probe second;
    check(second, wizard_.path(), first.stamp, expected_);
    EXPECT_EQ(second.payload_error, "package");
    EXPECT_EQ(second.stamp, "");

    // A stamp already validated is trusted: the file is not hashed again.
    const std::string current = payload_stamp(payload_file());
    Probe third;
    check(third, wizard_.path(), current, expected_);
    EXPECT_EQ(third.payload_error, "");
    EXPECT_EQ(third.stamp, current);
}

TEST_F(ProbeTest, ABadPayloadStillLeavesTheMachineChecked) {
    const auto real = scratch_.path() / "real.deb";
    std::filesystem::rename(payload_file(), real);
    std::filesystem::create_symlink(real, payload_file());
    Probe linked;
    check(linked, wizard_.path(), "", expected_);
    EXPECT_EQ(linked.payload_error, "package") << "a symbolic link to a valid package";
    EXPECT_EQ(linked.error, "");
    EXPECT_TRUE(linked.space);

    std::filesystem::remove(payload_file());
    Probe missing;
    check(missing, wizard_.path(), "", expected_);
    EXPECT_EQ(missing.payload_error, "package");
}

TEST_F(ProbeTest, NoRoomForAHugePayload) {
    ExpectedPayload huge = expected_;
    huge.size = std::uint64_t{1} << 60;
    Probe probe;
    check(probe, wizard_.path(), "", huge);
    EXPECT_FALSE(probe.space);
    EXPECT_EQ(probe.payload_error, "package") << "the file is not of the expected size";
}

TEST_F(ProbeTest, RunsOnADetachedThreadThatOwnsItsRecord) {
    auto probe = std::make_shared<Probe>();
    std::weak_ptr<Probe> watch = probe;
    start_probe(probe, wizard_.path(), "", expected_);
    // The wizard polls; the record lives as long as the thread needs it.
    while (!probe->done.load()) std::this_thread::yield();
    EXPECT_EQ(probe->payload_error, "");
    EXPECT_EQ(probe->stamp, payload_stamp(payload_file()));
    probe.reset();
    while (!watch.expired()) std::this_thread::yield(); // the thread lets go after `done`
}

} // namespace
} // namespace orv::setup
