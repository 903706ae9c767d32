// Readings of a side's recorded events shared by the stream, binding and
// input tests.
#pragma once

#include <optional>
#include <string>

#include "host_application.h"

namespace orv::test {

// The internet configuration's attempt id: its access request id without dashes.
inline constexpr const char* internet_attempt_id = "123e4567e89b12d3a456426614174000";

inline bool named(const json& event, const char* name) { return event.value("event", "") == name; }

// The statistics cycle's events ("ready", "route", "stats"), which a connected
// session emits on its own schedule, between any others.
inline bool statistics_event(const json& event) {
  return named(event, "stats") || named(event, "ready") || named(event, "route");
}

// The reason of the side's "closed" event, waiting for it.
inline std::string closed_reason(HostSide& side, std::chrono::milliseconds limit = 30s) {
  const auto event = side.wait_for_event("closed", limit);
  return event ? (*event)["reason"].get<std::string>() : "no closed event";
}

// The side's event `name` for stream `id`, waiting for it.
inline std::optional<json> stream_event(HostSide& side, const char* name, const std::string& id) {
  return side.wait_for([&](const json& e) { return named(e, name) && e.value("id", "") == id; });
}

// Whether the side has seen event `name` so far.
inline bool has_event(HostSide& side, const char* name) {
  for (const auto& event : side.events()) {
    if (named(event, name)) return true;
  }
  return false;
}

}  // namespace orv::test
