// Condensing the WebRTC library's statistics report (its own JSON form: an
// array of statistics objects) into the members of the "ready", "route" and
// "stats" events. Pure functions over JSON values; no library types, no state.
// Malformed or ambiguous input never raises: missing objects give no reading,
// out-of-range values are left out, ambiguous streams give empty objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::internet::webrtc::stats {

inline constexpr std::size_t max_report_objects = 2048;

// Whether `report` is an array of at most 2,048 statistics objects.
bool usable(const nlohmann::json& report);

// The network route in use, read from the selected candidate pair.
struct RouteReading {
  std::string route;         // "relay" when either candidate is relayed, else "direct"
  std::string transport_id;  // the "transport" object naming the pair
  nlohmann::json pair;       // the "candidate-pair" object
};
// Nothing when the report is unusable, or the transport, the pair or either
// of its candidates is missing.
std::optional<RouteReading> discover_route(const nlohmann::json& report);

// The "stats" event's members from the route: "event", "route", "rtt_ms",
// "bytes_sent", "bytes_received".
nlohmann::json stats_event(const RouteReading& route);

// "video/H265" for "hevc", "video/AV1" for "av1", else "video/H264".
std::string video_mime(const std::string& codec);

enum class Direction { sending, receiving };

// The one stream of `direction` on the transport with media id `mid` whose
// codec is exactly `mime`: {"ssrc", "codec"} plus the copied members of its
// direction's table; an empty object when there is none or it is ambiguous.
nlohmann::json select_stream(const nlohmann::json& report, const std::string& transport_id, const std::string& mid,
                             const std::string& mime, Direction direction);

// The Player's "receiver" object. `sampled_us` is the report's timestamp,
// `epoch` the decoder's media epoch, `pair` the selected candidate pair.
nlohmann::json receiver_object(const nlohmann::json& report, const std::string& transport_id,
                               const std::string& video_mid, const std::string& audio_mid, const std::string& codec,
                               std::int64_t sampled_us, std::uint32_t epoch, const nlohmann::json& pair);

// The Host's "sender" object; `epoch` is the encoder's media epoch.
nlohmann::json sender_object(const nlohmann::json& report, const std::string& transport_id,
                             const std::string& video_mid, const std::string& codec, std::int64_t sampled_us,
                             std::uint32_t epoch);

}  // namespace orv::internet::webrtc::stats
