// The browser Player on stage: two network namespaces joined by a veth pair;
// in the Host's, the development signaling service (serving the page) and an
// orv-stream Host with its grant; in the Player's, headless Chromium whose
// own trust store holds the service's CA, driven over its DevTools pipe and
// showing the page for the session. WebRTC between Chromium and the Host
// runs over the veth addresses.
//
// Threads: one owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devtools_pipe.h"
#include "launched_program.h"
#include "split_network.h"

namespace orv::test {

struct StageShape {
  std::uint32_t width = 640;
  std::uint32_t height = 360;
  std::uint32_t fps = 30;
  std::uint32_t host_seconds = 20;  // the Host streams this long once media is ready
  std::uint32_t viewport_width = 1280;
  std::uint32_t viewport_height = 720;
  bool measure = false;  // the page reads each frame's number (?measure=1)
  std::string codec = "h264";  // the session's video codec: h264, h265 or av1
  bool silent_host = false;    // the Host is held (SIGSTOP) once it joined: it never answers
};

class BrowserStage {
 public:
  // Everything (logs, the browser's profile, grants) goes under `folder`.
  explicit BrowserStage(std::filesystem::path folder);
  // The same, the two namespaces joined by an emulated link with these
  // settings instead of a veth pair.
  BrowserStage(std::filesystem::path folder, const link::LinkSettings& link, std::uint64_t seed = 1);
  ~BrowserStage();
  BrowserStage(const BrowserStage&) = delete;
  BrowserStage& operator=(const BrowserStage&) = delete;

  // Brings up the service, the Host and the browser showing the page; false
  // (with `problem()`) when a step fails within its bound.
  bool start(const StageShape& shape);

  // The page's value of `expression` (a promise is awaited).
  std::optional<nlohmann::json> evaluate(const std::string& expression,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  // A DevTools command on the page's session.
  std::optional<nlohmann::json> page_call(const std::string& method, const nlohmann::json& params,
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the page's `condition` expression is true, polling; false on timeout.
  bool wait_until(const std::string& condition, std::chrono::milliseconds limit);

  LaunchedProgram& host() { return *host_; }
  // The two namespaces, to cut and restore the path between the peers.
  SplitNetwork& network() { return *network_; }
  const std::string& problem() const { return problem_; }
  // The logs of every part, for a failing test's message.
  std::string diagnostics() const;

 private:
  bool fail(const std::string& text);
  bool run_in_host(const std::vector<std::string>& argv, const std::string& name, std::chrono::milliseconds limit);

  std::filesystem::path folder_;
  std::unique_ptr<SplitNetwork> network_;
  std::unique_ptr<LaunchedProgram> service_;
  std::unique_ptr<LaunchedProgram> host_;
  std::unique_ptr<LaunchedProgram> browser_;
  std::unique_ptr<DevToolsPipe> devtools_;
  std::string page_session_;
  std::string problem_;
};

}  // namespace orv::test
