// A Node test service run as a child process: JSON command lines to its
// standard input, JSON report lines from its standard output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace orv::test {

// A directory made with mkdtemp and removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ServiceProcess {
 public:
  // Starts `node script config` and waits for its "listening" line, or for
  // the first line that `ready` matches when given (up to 5 minutes).
  ServiceProcess(const std::string& script, const nlohmann::json& config,
                 std::function<bool(const nlohmann::json&)> ready = nullptr);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  // Sends a command and waits until the service has carried it out.
  void command(const nlohmann::json& command);
  // The first report line (in arrival order) matching `match`, waiting up to
  // `limit` for it; nullopt when none arrives.
  std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True once `count` report lines match, waiting up to 20 s.
  bool wait_count(const std::function<bool(const nlohmann::json&)>& match, std::size_t count);
  // Every report line so far that matches.
  std::vector<nlohmann::json> lines(const std::function<bool(const nlohmann::json&)>& match);

 private:
  void read_lines();
  void shutdown();

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> lines_;  // guarded by mutex_
  bool ended_ = false;                 // guarded by mutex_
};

// Matches a report line whose members include all of `fields`.
std::function<bool(const nlohmann::json&)> has(const nlohmann::json& fields);

}  // namespace orv::test
