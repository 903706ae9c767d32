// `download`, the ready record, and `apply` up to the elevation step, against
// the loopback update service and real packages.
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

#include "helper_fixture.h"
#include "orv/updates/endpoints.h"
#include "orv/updates/feed.h"

namespace orv::updates::testing {
namespace {

// The state text after a failure, with the key's line before the status line.
std::string error_state(const std::string& key) { return "error\t" + key + "\nstatus\terror\n"; }

// Adds the cache paths and the package's request path to the shared fixture; the parameterised
// suites below build on it.
class Download : public HelperTest {
 protected:
  fs::path in_cache(const char* name) const { return fs::path(cache_) / name; }
  // The path part of the package's URL, which is what requests() counts by.
  std::string package_path() const { return url_path(std::string(download_base_url)) +
                                            release_file_name("linux", "amd64", offered); }
};

// Follows the good path from check through download to a second check, looking at the cached files
// and their permissions on the way.
TEST_F(Download, VerifiedPackageBecomesReadyAndStaysReady) {
  const std::string feed = publish(good_package_);
  ASSERT_EQ(check().status, 0);
  const Outcome outcome = download();
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(state(), "status\tready\nversion\t1.0.30\n");
  EXPECT_EQ(read_file(in_cache("package.deb")), read_file(good_package_));
  // The ready record is an exact copy of the feed text, which ties the package to that one text.
  EXPECT_EQ(read_file(in_cache("ready.tsv")), feed);
  EXPECT_FALSE(fs::exists(in_cache("package.part")));
  // Exactly 0600 is required, so one extra bit for the group or others fails; the cache folder
  // must likewise be 0700.
  EXPECT_EQ(fs::status(in_cache("package.deb")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(cache_).permissions() & fs::perms::all, fs::perms::owner_all);

  // The same feed again: ready without fetching the package a second time.
  const Outcome again = check();
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(state(), "status\tready\nversion\t1.0.30\n");
  // The count covers the download and both checks, so 1 means that the second check made do with
  // the cached package.
  EXPECT_EQ(requests(package_path()), 1);
}

TEST_F(Download, ChangedFeedTextIsNotReady) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  ASSERT_EQ(download().status, 0);
  // Same release, but the feed text differs (line order): the ready record
  // belongs to another text, so the package is offered again.
  auto entries = feed_entries(good_package_, offered);
  std::string reordered;
  // The map is sorted by key, so walking it backwards gives the same entries in other bytes.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) reordered += it->first + "\t" + it->second + "\n";
  publish_feed(reordered);
  EXPECT_EQ(check().status, 0);
  EXPECT_EQ(state(), "status\tavailable\nversion\t1.0.30\n");
  // Unlike a damaged package, a changed feed leaves the old record in place; it just no longer
  // counts as ready.
  EXPECT_TRUE(fs::exists(in_cache("ready.tsv")));
}

struct Tamper {
  const char* name;
  friend void PrintTo(const Tamper& c, std::ostream* os) { *os << c.name; }
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*apply)(const fs::path& package, const fs::path& good);
};

class TamperedPackage : public Download, public ::testing::WithParamInterface<Tamper> {};

// Downloads a good package, alters it in the cache, and expects both check and apply to notice.
TEST_P(TamperedPackage, NextCheckSaysAvailableAndDropsReady) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  ASSERT_EQ(download().status, 0);
  GetParam().apply(in_cache("package.deb"), good_package_);
  const Outcome outcome = check();
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(state(), "status\tavailable\nversion\t1.0.30\n");
  EXPECT_FALSE(fs::exists(in_cache("ready.tsv")));

  // apply refuses it too (after a fresh ready record pointing at it, the
  // user's own file like every file the updater trusts).
  write_file(in_cache("ready.tsv"), read_file(in_cache("feed.tsv")));
  if (::geteuid() == 0) ASSERT_EQ(::chown(in_cache("ready.tsv").c_str(), unprivileged, unprivileged), 0);
  // The process id belongs to a process that has ended; a running one would make apply stop
  // earlier with another key.
  const Outcome applied = user({"apply", "linux", "amd64", older, cache_, ended_pid(), "/usr/bin/orv-stream"});
  EXPECT_EQ(applied.status, 1);
  EXPECT_EQ(state(), error_state("checksum"));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, TamperedPackage,
    ::testing::Values(
        Tamper{"one_byte_flipped",
               [](const fs::path& package, const fs::path&) {
                 std::string bytes = read_file(package);
                 // Flips the lowest bit of the middle byte. The size stays the same, so a
                 // comparison of sizes would miss it.
                 bytes[bytes.size() / 2] ^= 1;
                 write_file(package, bytes);
               }},
        Tamper{"truncated",
               [](const fs::path& package, const fs::path&) { fs::resize_file(package, fs::file_size(package) - 1); }},
        Tamper{"replaced_by_link_to_a_good_copy",
               [](const fs::path& package, const fs::path& good) {
                 // Even a link to the right bytes is refused: the file must be the cache's own.
                 const fs::path copy = package.parent_path().parent_path() / "copy.deb";
                 // The copy lies one folder above the cache, so the link leads out of it.
                 fs::copy_file(good, copy);
                 fs::remove(package);
                 fs::create_symlink(copy, package);
               }},
        Tamper{"replaced_by_directory",
               [](const fs::path& package, const fs::path&) {
                 // The file has to go first, since a directory cannot be created under a name that
                 // is taken.
                 fs::remove(package);
                 fs::create_directory(package);
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A good package served under a feed that misstates its size or digest.
struct Served {
  const char* name;
  friend void PrintTo(const Served& c, std::ostream* os) { *os << c.name; }
  std::int64_t size_change;  // the feed's bytes minus the served package's size
  bool wrong_digest;
  std::string key;
};

class ServedPackage : public Download, public ::testing::WithParamInterface<Served> {};

// The check must succeed in each case, because the mismatch shows only once the package itself is
// fetched.
TEST_P(ServedPackage, FailsWithKeyAndIsNeverReady) {
  const Served& c = GetParam();
  const auto size = static_cast<std::int64_t>(fs::file_size(good_package_));
  auto entries = feed_entries(good_package_, offered);
  // With a package of 1000 bytes, a change of 1 makes the feed say 1001, so the package is one
  // byte short; -1 makes it say 999.
  entries["bytes"] = std::to_string(size + c.size_change);
  // This has the form of a digest, 64 lowercase hexadecimal digits, so check accepts the feed and
  // the failure is left to download.
  if (c.wrong_digest) entries["sha256"] = std::string(64, '0');
  publish(good_package_, offered, std::nullopt, false);
  publish_feed(encode(entries));
  ASSERT_EQ(check().status, 0);
  const Outcome outcome = download();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, c.key + "\n");
  EXPECT_EQ(state(), error_state(c.key));
  EXPECT_FALSE(fs::exists(in_cache("ready.tsv")));
  EXPECT_FALSE(fs::exists(in_cache("package.deb")));
  // A package that arrived whole but wrong stays where it was downloaded.
  if (c.key == "checksum") EXPECT_TRUE(fs::exists(in_cache("package.part")));
}

// A short package arrives whole and fails its checksum. One longer than announced counts as a
// network failure, and no package.part is expected for it.
INSTANTIATE_TEST_SUITE_P(Packages, ServedPackage,
                         ::testing::Values(Served{"one_byte_short", 1, false, "checksum"},
                                           Served{"one_byte_long", -1, false, "network"},
                                           Served{"digest_differs", 0, true, "checksum"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The fields written into a package that is well formed but is not the one the feed offers.
struct Identity {
  const char* name;
  friend void PrintTo(const Identity& c, std::ostream* os) { *os << c.name; }
  const char* package;
  const char* version;
  const char* architecture;
};

class WrongIdentity : public Download, public ::testing::WithParamInterface<Identity> {};

TEST_P(WrongIdentity, FailsWithPackageIdentity) {
  const Identity& c = GetParam();
  const fs::path wrong = build_package(scratch_->path(), c.package, c.version, c.architecture);
  // The feed is made from the wrong package itself, so size and digest agree and the package's own
  // fields are left to give it away.
  publish(wrong);
  ASSERT_EQ(check().status, 0);
  const Outcome outcome = download();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "package_identity\n");
  EXPECT_EQ(state(), error_state("package_identity"));
  EXPECT_FALSE(fs::exists(in_cache("ready.tsv")));
}

// Each row departs from the expected identity in one field. "01.0.30" is refused though its parts
// equal 1.0.30 as numbers, and "all" is refused though such a package could be installed on amd64.
INSTANTIATE_TEST_SUITE_P(Fields, WrongIdentity,
                         ::testing::Values(Identity{"other_package", "orv-stream-hosts", "1.0.30", "amd64"},
                                           Identity{"other_version", "orv-stream-host", "1.0.31", "amd64"},
                                           Identity{"version_with_leading_zero", "orv-stream-host", "01.0.30", "amd64"},
                                           Identity{"other_architecture", "orv-stream-host", "1.0.30", "i386"},
                                           Identity{"all_architectures", "orv-stream-host", "1.0.30", "all"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Download, NotADebianPackageFailsWithPackageIdentity) {
  const fs::path bogus = scratch_->path() / "bogus.deb";
  // The first line is the signature of an ar archive, the container of Debian packages, but no
  // valid member follows.
  write_file(bogus, "!<arch>\nnot really a package\n");
  publish(bogus);
  ASSERT_EQ(check().status, 0);
  EXPECT_EQ(download().output, "package_identity\n");
}

// No check has run, so the cache holds no feed for download to read.
TEST_F(Download, WithoutFeedFailsWithCacheRead) {
  const Outcome outcome = download();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, "cache_read\n");
  EXPECT_EQ(state(), error_state("cache_read"));
}

TEST_F(Download, ReleaseNotNewerFailsWithDowngrade) {
  publish(good_package_);
  ASSERT_EQ(check().status, 0);
  // The installed version is given as the offered one, so an equal release is refused just as an
  // older one would be.
  const Outcome outcome = download(offered);
  EXPECT_EQ(outcome.output, "downgrade\n");
  EXPECT_EQ(state(), error_state("downgrade"));
  // The refusal comes before the transfer: the package was not requested at all.
  EXPECT_EQ(requests(package_path()), 0);
}

// One call of apply that must be refused, with the process id and installed version it is given
// and the key it must report.
struct ApplyCase {
  const char* name;
  friend void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }
  std::string pid;  // "ended" for a process that has ended
  bool ready;       // a verified package is in the cache
  std::string current;
  std::string key;
};

class ApplyRefusals : public Download, public ::testing::WithParamInterface<ApplyCase> {};

TEST_P(ApplyRefusals, FailWithKey) {
  const ApplyCase& c = GetParam();
  // With a verified package in place, the refusal can come only from the arguments under test.
  if (c.ready) {
    publish(good_package_);
    ASSERT_EQ(check().status, 0);
    ASSERT_EQ(download().status, 0);
  }
  // The table is built before the tests run, so the id of an ended process is obtained here.
  const std::string pid = c.pid == "ended" ? ended_pid() : c.pid;
  const Outcome outcome = user({"apply", "linux", "amd64", c.current, cache_, pid, "/usr/bin/orv-stream"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.output, c.key + "\n");
  EXPECT_EQ(state(), error_state(c.key));
}

// The large ids guard against narrowing to 32 bits: 4294967297 is 2^32 + 1 and would become 1, the
// init process, while 4294967295 would become -1 as a signed number. For kill, 0 and -1 mean
// groups of processes, not a single one.
INSTANTIATE_TEST_SUITE_P(
    Refusals, ApplyRefusals,
    ::testing::Values(ApplyCase{"pid_zero", "0", true, older, "application_running"},
                      ApplyCase{"pid_beyond_process_ids", "4294967295", true, older, "application_running"},
                      ApplyCase{"pid_wrapping_to_init", "4294967297", true, older, "application_running"},
                      ApplyCase{"pid_not_a_number", "12x", true, older, "metadata_number"},
                      ApplyCase{"no_ready_record", "ended", false, older, "cache_read"},
                      ApplyCase{"ready_release_not_newer", "ended", true, offered, "downgrade"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::updates::testing
