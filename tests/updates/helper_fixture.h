// Runs the real orv-update-helper against the loopback update service.
// When the tests run as root the user commands run as "nobody" (the program
// refuses root for them), through /usr/bin/setpriv.
#pragma once

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv/updates/feed.h"
#include "support.h"

namespace orv::updates::testing {

struct Outcome {
  int status;
  std::string output;  // standard output and standard error together
};

inline constexpr uid_t unprivileged = 65534;
inline const std::string older = "1.0.29";
inline const std::string offered = "1.0.30";

class HelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The program, run as an unprivileged user when the tests run as root.
  static Outcome user(const std::vector<std::string>& arguments);
  // The program as this process's own user.
  static Outcome direct(const std::vector<std::string>& arguments);
  static std::vector<std::string> as_user(std::vector<std::string> command);

  Outcome check(const std::string& current = older) { return user({"check", "linux", "amd64", current, cache_}); }
  Outcome download(const std::string& current = older) {
    return user({"download", "linux", "amd64", current, cache_});
  }

  // Places a package on the service under the name the release must have
  // and returns the feed text naming it (the feed is published too unless
  // publish_feed is false).
  std::string publish(const fs::path& package, const std::string& version = offered,
                      std::optional<std::uint64_t> bytes = std::nullopt, bool publish_feed = true);
  void publish_feed(const std::string& text);
  static std::string feed_text(const std::map<std::string, std::string>& entries);
  static std::map<std::string, std::string> feed_entries(const fs::path& package, const std::string& version);
  std::string state() const;
  int requests(const std::string& path) const;
  fs::path served_package(const std::string& version = offered) const;
  fs::path feed_file() const;

  // Creates a directory (with parents) owned by the unprivileged user.
  static void make_owned_directory(const fs::path& path);

  static inline std::unique_ptr<TempDir> suite_;
  static inline std::unique_ptr<Service> service_;
  static inline Certificates certificates_;
  static inline fs::path good_package_;
  static inline fs::path docroot_;
  static inline fs::path log_;

  std::unique_ptr<TempDir> scratch_;
  fs::path home_;
  std::string cache_;
};

}  // namespace orv::updates::testing
