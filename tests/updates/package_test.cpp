// The SHA-256 digest of files and the package check, with real packages built
// by dpkg-deb and read back by the real dpkg-deb.
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

#include "orv/updates/failure.h"
#include "orv/updates/package.h"
#include "outcome.h"
#include "support.h"

namespace orv::updates::testing {
namespace {

// The name becomes the test's suffix and is what PrintTo shows, so a failing case prints
// "million_a" and not its million characters.
struct DigestCase {
  const char* name;
  friend void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }
  std::string content;
  std::string sha256;
};

class Digest : public ::testing::TestWithParam<DigestCase> {};

// The content goes through a real file because digest takes a path; the expected text is lowercase
// hex and is compared exactly.
TEST_P(Digest, KnownVectors) {
  const TempDir dir;
  write_file(dir.path() / "file", GetParam().content);
  EXPECT_EQ(digest(dir.path() / "file"), GetParam().sha256);
}

// The empty file covers input with no block at all. The million bytes make 15 full blocks of
// 65,536 (983,040 bytes) and a last one of 16,960, so state carried between blocks and a short
// final read both count.
INSTANTIATE_TEST_SUITE_P(
    Files, Digest,
    ::testing::Values(
        DigestCase{"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // Spans many 65,536-byte blocks and ends inside one.
        DigestCase{"million_a", std::string(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DigestFailures, UnreadableFileIsCacheRead) {
  const TempDir dir;
  EXPECT_EQ(outcome([&] { digest(dir.path() / "missing"); }), "cache_read");
  // A directory exists but has no bytes to read, and must give the same key as a missing path.
  EXPECT_EQ(outcome([&] { digest(dir.path()); }), "cache_read");
}

// A package built once per test suite and releases pointing at it.
class Verify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    good_ = build_package(dir_->path(), "orv-stream-host", "1.0.30", "amd64");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  // Size and digest are measured from the package itself, so they match it and only the identity
  // fields can disagree. Platform and architecture are fixed, which is why an arm64 package
  // conflicts with the release made for it.
  static Release release_for(const fs::path& package, const std::string& version = "1.0.30") {
    Release made;
    made.platform = "linux";
    made.architecture = "amd64";
    made.version = version;
    made.sha256 = digest(package);
    made.bytes = fs::file_size(package);
    return made;
  }

  // Static because GoogleTest creates a new fixture object for each test, while the package is to
  // be built once per suite.
  static inline std::unique_ptr<TempDir> dir_;
  static inline fs::path good_;
};

TEST_F(Verify, MatchingPackagePasses) { EXPECT_EQ(outcome([] { verify(release_for(good_), good_); }), ""); }

struct IdentityCase {
  const char* name;
  friend void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }
  const char* package;
  const char* version;
  const char* architecture;
  const char* release_version;
};

class VerifyIdentity : public Verify, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(VerifyIdentity, ControlFieldsMustMatchExactly) {
  const auto& c = GetParam();
  const fs::path package = build_package(dir_->path(), c.package, c.version, c.architecture);
  EXPECT_EQ(outcome([&] { verify(release_for(package, c.release_version), package); }), "package_identity");
}

// Each case departs from a match in one field, so that field alone must cause the refusal.
// "01.0.30" against "1.0.30" shows that versions are compared as text, not as numbers.
INSTANTIATE_TEST_SUITE_P(
    Packages, VerifyIdentity,
    ::testing::Values(IdentityCase{"other_name", "orv-stream", "1.0.30", "amd64", "1.0.30"},
                      IdentityCase{"other_version", "orv-stream-host", "1.0.31", "amd64", "1.0.30"},
                      IdentityCase{"release_with_leading_zero", "orv-stream-host", "1.0.30", "amd64", "01.0.30"},
                      IdentityCase{"other_architecture", "orv-stream-host", "1.0.30", "arm64", "1.0.30"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Verify, SizeAndDigestComeFirst) {
  Release wrong_size = release_for(good_);
  // The digest stays right, so the size alone must cause the failure.
  wrong_size.bytes += 1;
  EXPECT_EQ(outcome([&] { verify(wrong_size, good_); }), "checksum");
  Release wrong_digest = release_for(good_);
  // Swaps the first digit for a different one whatever it was: '0' becomes '1', anything else
  // becomes '0'. The text keeps its length and stays hex.
  wrong_digest.sha256[0] = wrong_digest.sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(outcome([&] { verify(wrong_digest, good_); }), "checksum");
}

TEST_F(Verify, OnlyARegularFileCounts) {
  const TempDir dir;
  const fs::path link = dir.path() / "link.deb";
  fs::create_symlink(good_, link);
  // The release describes the link's target, so following the link would find matching bytes; the
  // link itself has to be refused.
  EXPECT_EQ(outcome([&] { verify(release_for(good_), link); }), "checksum");
  EXPECT_EQ(outcome([&] { verify(release_for(good_), dir.path() / "missing.deb"); }), "checksum");
  EXPECT_EQ(outcome([&] { verify(release_for(good_), dir.path()); }), "checksum");
}

TEST_F(Verify, BytesThatAreNoPackageFailIdentity) {
  const TempDir dir;
  const fs::path bogus = dir.path() / "bogus.deb";
  write_file(bogus, "Package: orv-stream-host\nVersion: 1.0.30\nArchitecture: amd64\n");
  // The release is made from these bytes, so size and digest agree and the failure comes from
  // reading the file as a package, although its text names the right fields.
  EXPECT_EQ(outcome([&] { verify(release_for(bogus), bogus); }), "package_identity");
}

TEST_F(Verify, ChangesNoFile) {
  struct stat before {};
  ASSERT_EQ(::stat(good_.c_str(), &before), 0);
  // The wrong version lets the check get past size and digest and fail at the identity, so the
  // file is compared after both stages have run.
  Release other = release_for(good_, "1.0.31");
  EXPECT_EQ(outcome([&] { verify(other, good_); }), "package_identity");
  struct stat after {};
  ASSERT_EQ(::stat(good_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mode, before.st_mode);
}

}  // namespace
}  // namespace orv::updates::testing
