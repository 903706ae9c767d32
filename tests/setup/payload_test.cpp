// Checks of the delivered package file, the operation rule and the staging
// directory, with real packages built by dpkg-deb.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "orv/setup/failure.h"
#include "orv/setup/operation.h"
#include "orv/setup/payload.h"
#include "orv/setup/staging.h"
#include "test_support.h"

namespace orv::setup {
namespace {

using test::failure_of;
using test::ScratchDirectory;
using test::write_file;


// The expected values are the SHA-256 digests of these contents. In 64 KiB blocks a million bytes
// make 15 full blocks (983040 bytes) and a last one of 16960, so both full and partial reads are
// covered.
TEST(Checksum, MatchesKnownDigests) {
    ScratchDirectory dir;
    write_file(dir.path() / "empty", "");
    write_file(dir.path() / "abc", "abc");
    write_file(dir.path() / "million", std::string(1000000, 'a')); // many 64 KiB blocks
    EXPECT_EQ(checksum(dir.path() / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(checksum(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(checksum(dir.path() / "million"), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // Failures are compared by their key, here "package" for a file that cannot be read.
    EXPECT_EQ(failure_of([&] { checksum(dir.path() / "missing"); }), "package");
}

TEST(PayloadStamp, DescribesTheFileAndChangesWhenItIsTouched) {
    ScratchDirectory dir;
    const auto file = dir.path() / "orv-stream.deb";
    write_file(file, "payload");
    const std::string stamp = payload_stamp(file);
    // Seven colons with one at the very end mean seven fields, each closed by its own colon.
    EXPECT_EQ(std::count(stamp.begin(), stamp.end(), ':'), 7);
    EXPECT_TRUE(stamp.ends_with(":"));
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The stamp begins with device, inode and size; "payload" is 7 bytes long, hence ":7:".
    EXPECT_TRUE(stamp.starts_with(std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":7:"));
    EXPECT_EQ(payload_stamp(file), stamp) << "an untouched file keeps its stamp";

    // UTIME_OMIT leaves the access time alone, and the modification time moves back 100 seconds.
    // Contents, size and inode stay as they were, so the stamp has to react to the times.
    const timespec times[2] = {{0, UTIME_OMIT}, {info.st_mtim.tv_sec - 100, 5}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_NE(payload_stamp(file), stamp) << "a new modification time";

    // The link leads to a file that was accepted above, so it is refused for being a link and not
    // for what it points to.
    std::filesystem::create_symlink(file, dir.path() / "link.deb");
    std::filesystem::create_directory(dir.path() / "dir.deb");
    for (const char* name : {"link.deb", "dir.deb", "missing.deb"})
        EXPECT_EQ(failure_of([&] { payload_stamp(dir.path() / name); }), "package") << name;
}

// A directory with a real package built for the test and its expected values.
class PackageFixture : public ::testing::Test {
protected:
    // Digest and size are computed from the package just built, so the three values agree. The
    // tests then spoil one of them at a time.
    void SetUp() override {
        good_ = test::build_package(dir_.path(), {.version = "1.0.29"});
        digest_ = checksum(good_);
        size_ = std::filesystem::file_size(good_);
    }
    ScratchDirectory dir_;
    std::filesystem::path good_;
    std::string digest_;
    std::uint64_t size_ = 0;
};

TEST_F(PackageFixture, ValidateAcceptsExactlyThePackageItWasBuiltWith) {
    EXPECT_NO_THROW(validate(good_, "1.0.29", digest_, size_));
}

// A package recipe that disagrees with what the program expects. Recipe fields left out keep the
// defaults of PackageRecipe, such as the name orv-stream-host and the architecture amd64.
struct ControlCase {
    const char* name;
    test::PackageRecipe recipe;
    const char* version; // the version the program expects
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ControlCase; otherwise failures show the raw bytes of the struct.
void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class ValidateControlTest : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ValidateControlTest, RefusesWrongControlFieldsEvenWithTheRightDigest) {
    ScratchDirectory dir;
    const auto package = test::build_package(dir.path(), GetParam().recipe);
    EXPECT_EQ(failure_of([&] {
                  // Digest and size come from the wrong package itself, so both match and only the
                  // control fields can cause the refusal.
                  validate(package, GetParam().version, checksum(package), std::filesystem::file_size(package));
              }),
              "package");
}

// Each recipe is wrong in one field only. Debian's version ordering treats 1.0.029 and 1.0.29 as
// equal because it compares digits as numbers, so that case requires the version text itself to
// match.
INSTANTIATE_TEST_SUITE_P(
    Fields, ValidateControlTest,
    ::testing::Values(ControlCase{"other_package", {.name = "orv-stream-other", .version = "1.0.29"}, "1.0.29"},
                      ControlCase{"other_version", {.version = "1.0.28"}, "1.0.29"},
                      ControlCase{"equal_but_differently_written_version", {.version = "1.0.029"}, "1.0.29"},
                      ControlCase{"architecture_all", {.version = "1.0.29", .architecture = "all"}, "1.0.29"},
                      ControlCase{"architecture_arm64", {.version = "1.0.29", .architecture = "arm64"}, "1.0.29"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PackageFixture, ValidateRefusesAnyOtherFile) {
    const auto longer = dir_.path() / "longer.deb";
    write_file(longer, test::file_text(good_) + "x");
    const auto link = dir_.path() / "link.deb";
    std::filesystem::create_symlink(good_, link);
    const auto garbage = dir_.path() / "garbage.deb";
    // As long as the good package, and checked below against its own digest, so size and digest
    // both match and the refusal must come from reading it as a package.
    write_file(garbage, std::string(size_, 'g'));

    EXPECT_EQ(failure_of([&] { validate(longer, "1.0.29", digest_, size_); }), "package") << "one byte longer";
    EXPECT_EQ(failure_of([&] { validate(link, "1.0.29", digest_, size_); }), "package") << "symbolic link";
    EXPECT_EQ(failure_of([&] { validate(dir_.path() / "none.deb", "1.0.29", digest_, size_); }), "package");
    EXPECT_EQ(failure_of([&] { validate(good_, "1.0.29", digest_, size_ + 1); }), "package") << "size";
    std::string other = digest_;
    // Changes the first hex digit whatever it is: '0' becomes '1' and any other digit becomes '0'.
    // The length and the alphabet stay valid, so only the value is wrong.
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_EQ(failure_of([&] { validate(good_, "1.0.29", other, size_); }), "package") << "digest";
    EXPECT_EQ(failure_of([&] { validate(garbage, "1.0.29", checksum(garbage), size_); }), "package")
        << "not a package at all";
}

TEST(OperationWords, MapsTheFourWordsAndRefusesOthers) {
    EXPECT_EQ(operation("install"), Operation::install);
    EXPECT_EQ(operation("update"), Operation::update);
    EXPECT_EQ(operation("repair"), Operation::repair);
    EXPECT_EQ(operation("uninstall"), Operation::uninstall);
    // Words must match exactly: the empty word, a capital letter, a trailing space and dpkg's own
    // terms are all refused.
    for (const char* word : {"", "Install", "remove", "install ", "purge"})
        EXPECT_EQ(failure_of([&] { operation(word); }), "operation") << word;
}

// One machine state and the expected answer for each operation. The comparison is positive when
// the delivered version is newer than the one in the state, zero when equal and negative when
// older; it is given by hand, so the rule is tested without dpkg.
struct RuleCase {
    const char* status;
    const char* version;
    int comparison;
    bool install, update, repair, uninstall;
};

void PrintTo(const RuleCase& c, std::ostream* out) { *out << "status '" << c.status << "' version '" << c.version << "'"; }

class OperationRuleTest : public ::testing::TestWithParam<RuleCase> {};

// Asks about all four operations for each state, so a change that permits one too many is caught
// as well as one that refuses too much.
TEST_P(OperationRuleTest, AllowsWhatTheStateAllows) {
    const auto& c = GetParam();
    EXPECT_EQ(permitted(Operation::install, c.status, c.version, c.comparison), c.install) << "install";
    EXPECT_EQ(permitted(Operation::update, c.status, c.version, c.comparison), c.update) << "update";
    EXPECT_EQ(permitted(Operation::repair, c.status, c.version, c.comparison), c.repair) << "repair";
    EXPECT_EQ(permitted(Operation::uninstall, c.status, c.version, c.comparison), c.uninstall) << "uninstall";
}

// The two config-files rows differ only in version and comparison: install is allowed at 1 and
// refused at -1. In the row without a version the comparison is also -1, yet repair is allowed,
// unlike in the 1.0.30 row, so the missing version has to outweigh the comparison.
INSTANTIATE_TEST_SUITE_P(
    States, OperationRuleTest,
    ::testing::Values(
        //        status           version   cmp  install update repair uninstall
        RuleCase{"", "", 0, true, false, false, false},                        // not on the machine
        RuleCase{"installed", "1.0.28", 1, false, true, false, true},           // older installed
        RuleCase{"installed", "1.0.29", 0, false, false, true, true},           // same installed
        RuleCase{"installed", "1.0.30", -1, false, false, false, true},         // newer installed
        RuleCase{"config-files", "1.0.28", 1, true, false, false, true},        // removed, configuration left
        RuleCase{"config-files", "1.0.30", -1, false, false, false, true},      // never downgrade
        RuleCase{"half-configured", "1.0.29", 0, true, false, false, false},    // broken state: install again
        RuleCase{"installed", "", -1, false, false, true, true},                // no version: counts as equal
        RuleCase{"not-installed", "", 0, true, false, false, false}));

TEST(StagingDirectory, IsPrivateAndRemovedWithItsContents) {
    ScratchDirectory parent;
    std::filesystem::path made;
    {
        // The inner scope ends the life of the Staging object, so its destructor has run before
        // the final check.
        Staging staging;
        EXPECT_TRUE(staging.path().empty());
        staging.create((parent.path() / "orv-stream-setup-XXXXXX").string());
        // Copied out because the object is gone when the path is checked again. The Xs are a
        // template, so the real name is known only after create().
        made = staging.path();
        struct stat info{};
        ASSERT_EQ(::lstat(made.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be
        // exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        write_file(made / "package.deb", "x");
        // write_file makes the "nested" directory too, so removal has to descend into
        // subdirectories.
        write_file(made / "nested/more", "y");
    }
    EXPECT_FALSE(std::filesystem::exists(made));
}

TEST(StagingDirectory, FailsWithSpaceWhenItCannotBeCreated) {
    Staging staging;
    EXPECT_EQ(failure_of([&] { staging.create("/nonexistent/orv/orv-stream-setup-XXXXXX"); }), "space");
    // After a failed create() the path must stay empty, so the object does not claim a directory
    // it never made.
    EXPECT_TRUE(staging.path().empty());
}

} // namespace
} // namespace orv::setup
