/*
 * Sets up the service, files and environment that the helper program is tested in, and reads back
 * what it leaves behind. The certificates, the service and one good package are static and last
 * for the whole suite, while served files, request log and home start afresh for each test. A test
 * typically calls publish(), runs the program through user() or direct(), then looks at state() or
 * requests().
 */
#include "helper_fixture.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "orv/updates/endpoints.h"
#include "orv/updates/feed.h"
#include "orv/updates/native.h"
#include "orv/updates/package.h"

namespace orv::updates::testing {

void HelperTest::SetUpTestSuite() {
  suite_ = std::make_unique<TempDir>();
  docroot_ = suite_->path() / "docroot";
  log_ = suite_->path() / "requests.log";
  fs::create_directories(docroot_);
  const std::string feed_host = url_host(std::string(feed_base_url));
  const std::string download_host = url_host(std::string(download_base_url));
  ASSERT_EQ(feed_host, download_host) << "the test service answers for one host name";
  certificates_ = make_certificates(suite_->path(), feed_host);
  const Certificates& certificates = certificates_;
  service_ = std::make_unique<Service>(docroot_, certificates, log_);
  good_package_ = build_package(suite_->path(), "orv-stream-host", offered, "amd64");

  // The user commands' curl finds the service through its proxy variables and
  // trusts only the test CA; nothing else from this machine's set-up may
  // change its path. (The administrator side ignores both: its tests reach
  // the service inside a network namespace of their own.)
  const std::string proxy = "http://127.0.0.1:" + std::to_string(service_->port());
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY", "CURL_HOME", "SSL_CERT_FILE"}) {
    ::unsetenv(name);
  }
  ::setenv("CURL_CA_BUNDLE", certificates.ca.c_str(), 1);
  ::setenv("HOME", suite_->path().c_str(), 1);
}

// The service goes first, since its document root and log lie inside the directory that suite_
// owns.
void HelperTest::TearDownTestSuite() {
  service_.reset();
  suite_.reset();
}

void HelperTest::SetUp() {
  std::error_code ignored;
  fs::remove_all(docroot_, ignored);
  fs::create_directories(docroot_);
  write_file(log_, "");
  scratch_ = std::make_unique<TempDir>();
  home_ = scratch_->path() / "home";
  make_owned_directory(home_);
  cache_ = (home_ / "updates" / "linux-amd64").string();
}

void HelperTest::TearDown() { scratch_.reset(); }

// As root, switches to uid and gid 65534 and drops the extra groups too; the "--" keeps setpriv
// from reading the command's arguments as its own. Without root the command is returned unchanged.
std::vector<std::string> HelperTest::as_user(std::vector<std::string> command) {
  if (::geteuid() != 0) return command;
  std::vector<std::string> wrapped{"/usr/bin/setpriv", "--reuid=" + std::to_string(unprivileged),
                                   "--regid=" + std::to_string(unprivileged), "--clear-groups", "--"};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

Outcome HelperTest::direct(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{ORV_UPDATE_HELPER};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Outcome outcome{};
  outcome.status = native::run(command, &outcome.output);
  return outcome;
}

Outcome HelperTest::user(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{ORV_UPDATE_HELPER};
  command.insert(command.end(), arguments.begin(), arguments.end());
  Outcome outcome{};
  outcome.status = native::run(as_user(command), &outcome.output);
  return outcome;
}

// Only the last directory changes owner, not the parents made on the way. A test that needs the
// parent writable as well calls this again for it.
void HelperTest::make_owned_directory(const fs::path& path) {
  fs::create_directories(path);
  if (::geteuid() == 0 && ::chown(path.c_str(), unprivileged, unprivileged) != 0) {
    throw std::runtime_error("chown failed for " + path.string());
  }
}

// Digest and size come from the package itself, so the feed fits it. The version is used as given
// and not compared with the one inside the package.
std::map<std::string, std::string> HelperTest::feed_entries(const fs::path& package, const std::string& version) {
  return {{"schema", "1"},
          {"version", version},
          {"platform", "linux"},
          {"architecture", "amd64"},
          {"url", std::string(download_base_url) + release_file_name("linux", "amd64", version)},
          {"sha256", digest(package)},
          {"bytes", std::to_string(fs::file_size(package))}};
}

std::string HelperTest::feed_text(const std::map<std::string, std::string>& entries) { return encode(entries); }

// substr(1) drops the leading slash: joining an fs::path with an absolute path would discard
// docroot_.
fs::path HelperTest::served_package(const std::string& version) const {
  return docroot_ / url_path(std::string(download_base_url)).substr(1) / release_file_name("linux", "amd64", version);
}

fs::path HelperTest::feed_file() const {
  return docroot_ / url_path(std::string(feed_base_url)).substr(1) / "linux-amd64.tsv";
}

// bytes overrides only the size in the feed, so a test can announce a size the served file does
// not have. The package is in place before the feed names it.
std::string HelperTest::publish(const fs::path& package, const std::string& version,
                                std::optional<std::uint64_t> bytes, bool publish_feed_too) {
  auto entries = feed_entries(package, version);
  if (bytes) entries["bytes"] = std::to_string(*bytes);
  fs::create_directories(served_package(version).parent_path());
  fs::copy_file(package, served_package(version), fs::copy_options::overwrite_existing);
  const std::string text = feed_text(entries);
  if (publish_feed_too) publish_feed(text);
  return text;
}

void HelperTest::publish_feed(const std::string& text) { write_file(feed_file(), text); }

std::string HelperTest::state() const {
  const fs::path file = fs::path(cache_) / "state.tsv";
  return fs::exists(file) ? read_file(file) : "<none>";
}

// A line counts only when it equals path in full, so a longer path that begins the same is left
// out. A log that cannot be opened gives 0.
int HelperTest::requests(const std::string& path) const {
  std::ifstream in(log_);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line == path;
  return count;
}

}  // namespace orv::updates::testing
