/*
 * Checks and converts the JSON that passes between the client and the signaling service. Incoming
 * messages are matched against the route and then go through the same check_signal that defines a
 * valid signal. A refused value ends in backend_error or an exception of the JSON library, not in
 * a return code. Only SeenMessages keeps state between calls; it pairs message ids with signal
 * digests to recognise repeats.
 */
#include "protocol.h"

#include <limits>

#include <openssl/rand.h>

#include "orv/internet/canonical.h"
#include "orv/internet/error.h"
#include "orv/internet/readers.h"
#include "orv/internet/role.h"

namespace orv::internet::signaling {
namespace {

constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::size_t max_sdp_bytes = 49'152;

void require(bool condition) {
  if (!condition) backend_error();
}

}  // namespace

std::string check_signal(const json& signal, std::int32_t transport_epoch) {
  const std::string type = bounded(signal, "type", 16);
  require(type == "offer" || type == "answer" || type == "candidate" || type == "cancel");
  const json& payload = signal.at("payload");
  if (type == "offer" || type == "answer") {
    pilot::keys(payload, {"transport_version", "transport_epoch", "negotiation_epoch", "type", "sdp"});
    const auto sdp = payload.at("sdp").get<std::string>();
    // The limit counts bytes, not characters. An embedded NUL would cut the text short for code
    // that reads it as a C string.
    require(!sdp.empty() && sdp.size() <= max_sdp_bytes && sdp.find('\0') == std::string::npos);
    // The payload repeats the type, and both must agree, so an offer cannot carry a description
    // marked as an answer.
    require(payload.at("type") == json(type));
    pilot::integer(payload, "negotiation_epoch", 1, int32_max);
  } else if (type == "candidate") {
    pilot::keys(payload, {"transport_version", "transport_epoch", "negotiation_epoch", "candidate", "mid", "mline"});
    bounded(payload, "candidate", 8192);
    bounded(payload, "mid", 64);
    pilot::integer(payload, "mline", 0, 16);
    pilot::integer(payload, "negotiation_epoch", 1, int32_max);
  } else {
    pilot::keys(payload, {"transport_version", "transport_epoch"});
  }
  const json& version = payload.at("transport_version");
  // The integer test is needed because the JSON library compares numbers by value, so 10.0 would
  // equal 10.
  require(version.is_number_integer() && version == json(contract_revision));
  require(pilot::integer(payload, "transport_epoch", 1, int32_max) == transport_epoch);
  return type;
}

std::string signal_digest(const std::string& type, const json& payload) {
  // The JSON library keeps object members sorted by key, so the order in which they arrived does
  // not change the digest.
  return canonical_digest(json{{"type", type}, {"payload", payload}});
}

std::string new_message_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) backend_error();
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 16; ++i) {
    // The index counts bytes, and each gives two digits, so the dash before byte 4 follows eight
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += digits[bytes[i] >> 4];
    id += digits[bytes[i] & 15];
  }
  return id;
}

json to_sio(const json& value) {
  switch (value.type()) {
    // The parser stores non-negative integers as unsigned, so even a plain 1 takes this branch.
    case json::value_t::number_unsigned: return static_cast<std::int64_t>(value.get<std::uint64_t>());
    case json::value_t::array: {
      json out = json::array();
      for (const json& element : value) out.push_back(to_sio(element));
      return out;
    }
    case json::value_t::object: {
      json out = json::object();
      for (const auto& [key, member] : value.items()) out[key] = to_sio(member);
      return out;
    }
    default: return value;
  }
}

json from_sio(const json& value, int depth) {
  // Checked before descending, which bounds the recursion: a value inside 12 containers passes,
  // one inside 13 is refused.
  require(depth <= max_depth);
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::boolean:
    case json::value_t::number_integer:
    case json::value_t::number_float: return value;
    case json::value_t::number_unsigned: {
      // The Socket.IO value is a signed 64-bit integer; a larger one is refused.
      const auto v = value.get<std::uint64_t>();
      require(v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      return static_cast<std::int64_t>(v);
    }
    case json::value_t::string:
      require(value.get_ref<const std::string&>().size() <= max_string_bytes);
      return value;
    case json::value_t::array: {
      require(value.size() <= max_array_elements);
      json out = json::array();
      for (const json& element : value) out.push_back(from_sio(element, depth + 1));
      return out;
    }
    case json::value_t::object: {
      require(value.size() <= max_object_members);
      json out = json::object();
      for (const auto& [key, member] : value.items()) {
        require(key.size() <= max_key_bytes);
        out[key] = from_sio(member, depth + 1);
      }
      return out;
    }
    default: backend_error();  // binary and discarded values
  }
}

Message check_message(const json& message, const pilot::Route& route, std::int32_t transport_epoch) {
  require(message.at("roomId") == json(route.room_id));
  require(message.at("generation") == json(route.generation));
  require(message.at("fromEndpointId") == json(route.peer_endpoint()));
  const json& sequence = message.at("sequence");
  require(sequence.is_number_integer() && sequence > json(0));
  // Runs before the type is used below, so it is already known to be one of the four.
  check_signal(message, transport_epoch);
  Message out;
  out.type = bounded(message, "type", 16);
  // Offers are accepted only by the host and answers only by the player; candidate and cancel may
  // reach either.
  if (out.type == "offer") require(route.role == Role::host);
  if (out.type == "answer") require(route.role == Role::player);
  out.id = bounded(message, "messageId", 128);
  out.payload = message.at("payload");
  return out;
}

// The result refers into the response, which must outlive it.
const json& response_data(const json& response) {
  require(response.at("success") == json(true));
  return response.at("data");
}

void check_joined(const json& data, const pilot::Route& route) {
  require(data.at("roomId") == json(route.room_id));
  require(data.at("endpointId") == json(route.own_endpoint()));
  require(data.at("peerEndpointId") == json(route.peer_endpoint()));
  require(data.at("generation") == json(route.generation));
}

const json& sync_messages(const json& data) {
  const json& messages = data.at("messages");
  require(messages.is_array() && messages.size() <= max_sync_messages);
  return messages;
}

void check_accepted(const json& data) { require(data.at("accepted") == json(true)); }

SeenMessages::Outcome SeenMessages::record(const std::string& id, const std::string& digest) {
  const auto found = digests_.find(id);
  if (found != digests_.end()) {
    // A known id with different content is an error, not a repeat.
    require(found->second == digest);
    return Outcome::duplicate;
  }
  digests_.emplace(id, digest);
  order_.push_back(id);
  // The map and the queue hold the same ids and must change together. The 513th id evicts the
  // oldest, which would then count as fresh again; a duplicate does not renew its place.
  if (order_.size() > max_seen_ids) {
    digests_.erase(order_.front());
    order_.pop_front();
  }
  return Outcome::fresh;
}

}  // namespace orv::internet::signaling
