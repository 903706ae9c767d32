// The demo's readable timeline: one line per happening, with the milliseconds
// since the demo started, the side it happened on and a short summary. Lines
// come from the main thread and from both peers' threads, so printing is
// serialised. Nothing secret is printed: SDP bodies (with their ICE
// credentials) appear only as their length, digests only as a prefix.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::demo {

class Timeline {
 public:
  Timeline();
  // A free-form line from `side` ("host", "player" or "demo").
  void note(const std::string& side, const std::string& text);
  // An engine event seen by `side`, summarised; "stats" events are left out.
  void event(const std::string& side, const nlohmann::json& event);
  // A message that arrived on stream `id` at `side`.
  void message(const std::string& side, const std::string& id, const std::string& bytes);

 private:
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;  // serialises lines from the peer threads and the main thread
};

// The summary of one event, without SDP bodies or whole digests.
std::string summarise(const nlohmann::json& event);

}  // namespace orv::demo
