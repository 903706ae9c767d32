// Chromium's DevTools protocol over --remote-debugging-pipe: one JSON
// message per NUL-terminated record, commands with ids answered by records
// with the same id, events in between. This client is synchronous: `call`
// writes a command and reads until its answer, keeping the page's console
// lines and exceptions seen on the way.
//
// Threads: one owner thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orv::test {

class DevToolsPipe {
 public:
  // `to_browser` and `from_browser` stay owned by the caller.
  DevToolsPipe(int to_browser, int from_browser) : to_(to_browser), from_(from_browser) {}

  // The command's "result", or nothing on an error answer, a broken pipe or
  // when no answer came within `limit` (then `problem()` says which).
  std::optional<nlohmann::json> call(const std::string& method, const nlohmann::json& params,
                                     std::chrono::milliseconds limit, const std::string& session = "");

  // Attaches to the first page target; its session id, empty on failure.
  std::string attach_page(std::chrono::milliseconds limit);

  // Runs `expression` in the page (awaiting a promise) and returns its value.
  std::optional<nlohmann::json> evaluate(const std::string& session, const std::string& expression,
                                         std::chrono::milliseconds limit);

  const std::string& problem() const { return problem_; }
  // Console lines and exceptions of the page, in arrival order.
  const std::vector<std::string>& page_log() const { return page_log_; }

 private:
  std::optional<nlohmann::json> read_record(std::chrono::steady_clock::time_point until);
  void note_event(const nlohmann::json& record);

  int to_;
  int from_;
  long next_id_ = 0;
  std::string pending_;  // bytes read past the last record
  std::string problem_;
  std::vector<std::string> page_log_;
};

}  // namespace orv::test
