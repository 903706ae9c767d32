// What the signaling client sends to and accepts from the signaling service:
// signals, pushed messages, value conversion limits and message ids.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "route.h"

namespace orv::internet::signaling {

using nlohmann::json;

inline constexpr std::size_t max_text_bytes = 65'536;      // incoming message, acknowledgement, event
inline constexpr std::size_t max_pending_calls = 128;
inline constexpr std::size_t max_sync_messages = 64;
inline constexpr std::size_t max_seen_ids = 512;
inline constexpr int max_depth = 12;                       // containers a value may sit in
inline constexpr std::size_t max_array_elements = 64;
inline constexpr std::size_t max_object_members = 64;
inline constexpr std::size_t max_key_bytes = 128;
inline constexpr std::size_t max_string_bytes = 65'536;

// Validates a signal {"type", "payload"} for the connection's transport
// epoch and returns its type. Backend error, or the JSON library's error for
// a missing "payload" or a non-string "type", "sdp", "candidate" or "mid".
std::string check_signal(const json& signal, std::int32_t transport_epoch);

// public_digest of the canonical text of {"payload", "type"}.
std::string signal_digest(const std::string& type, const json& payload);

// 16 random bytes as lower-case hex in the 8-4-4-4-12 shape.
std::string new_message_id();

// A value as the Socket.IO client sends it: integers become signed 64-bit.
json to_sio(const json& value);

// A value received from the service, with the size and depth limits above;
// `depth` is the number of containers around `value`. Backend error.
json from_sio(const json& value, int depth);

// A pushed or synced message, checked against the route and the transport epoch.
struct Message {
  std::string id;
  std::string type;
  json payload;
};
Message check_message(const json& message, const pilot::Route& route, std::int32_t transport_epoch);

// The "data" of a response {"success": true, "data": D}. Backend error unless
// "success" is the JSON value true; JSON out-of-range error without "data".
const json& response_data(const json& response);

// The "data" of the join call names this room, both endpoints and the generation.
void check_joined(const json& data, const pilot::Route& route);

// The "messages" of the sync call: an array of at most 64 elements.
const json& sync_messages(const json& data);

// The "data" of the send and ack calls: an object whose "accepted" is true.
void check_accepted(const json& data);

// Message ids already delivered, with the digest of their signal; the oldest
// is forgotten beyond 512.
class SeenMessages {
 public:
  enum class Outcome { fresh, duplicate };
  // Records the id; backend error if it was seen with another digest.
  Outcome record(const std::string& id, const std::string& digest);

 private:
  std::map<std::string, std::string> digests_;
  std::deque<std::string> order_;
};

}  // namespace orv::internet::signaling
