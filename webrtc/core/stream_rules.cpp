/*
 * Derives everything about a stream from its kind, its id and the peer's configuration, keeping no
 * state. Creation is tested by kind_allowed, while the label, protocol and metadata are built here
 * so that both ends can compute them separately and compare. A label taken apart by parse_label is
 * still unchecked text: its kind may be unknown until kind_allowed has tested it. Metadata
 * building raises on a missing key, whereas the tests answer false.
 */
#include "stream_rules.h"

#include "failure.h"
#include "orv/internet/formats.h"

namespace orv::internet::webrtc {
namespace {

constexpr const char* label_prefix = "orv2:";
constexpr int input_protocol_version = 2;

bool created_by_host(const std::string& kind) { return kind == "callback"; }

bool known_kind(const std::string& kind) {
  return kind == "bootstrap" || kind == "control" || kind == "input" || kind == "input-ordered" ||
         kind == "media-control" || kind == "callback" || kind == "extension";
}

// The result refers into `config`, so it lives no longer than that document. A key that is present
// with a null value counts as found and is copied as null.
const nlohmann::json& copied(const nlohmann::json& config, const char* key) {
  const auto found = config.find(key);
  if (found == config.end()) fail("RTC_STREAM_METADATA");
  return *found;
}

}  // namespace

bool input_channel(const std::string& kind) {
  return kind == "input" || kind == "input-ordered" || kind == "media-control";
}

bool input_packet_channel(const std::string& kind) { return kind == "input" || kind == "input-ordered"; }

bool single_instance(const std::string& kind) { return input_channel(kind) || kind == "bootstrap"; }

bool kind_allowed(const std::string& kind, bool local, const KindContext& context) {
  if (!known_kind(kind)) return false;
  // True for a local channel on the Host and for a remote one on the Player. An incoming
  // "callback" on the Player has local false and is_host false, so it counts as created by the
  // Host and passes the next test.
  const bool host_created = local == context.is_host;
  if (host_created != created_by_host(kind)) return false;
  // These two come before the `native` test so that they stay allowed while it is false.
  if (kind == "bootstrap" || kind == "control") return true;
  if (!context.native) return false;
  if (input_channel(kind)) return context.input_granted && !context.input_retired;
  return true;
}

std::string channel_protocol(const PeerConfig& config, const std::string& kind) {
  if (input_packet_channel(kind)) return "orv-stream-input-v" + std::to_string(input_protocol_version);
  return config.local() ? "orv-stream-local-v1" : "orv-stream-v2";
}

// "media-control" gets the larger cap, because only the two packet kinds count here, not every
// input channel.
std::uint64_t queue_cap(const std::string& kind) { return input_packet_channel(kind) ? 65536 : 262144; }

std::string stream_label(const std::string& kind, const std::string& id) { return label_prefix + kind + ":" + id; }

std::optional<Label> parse_label(const std::string& label) {
  const std::string prefix = label_prefix;
  if (label.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  // The search starts after the prefix, whose own colon would otherwise match. "orv2:input:a:b"
  // gives kind "input" and id "a:b", so an id may contain colons but a kind cannot.
  const auto colon = label.find(':', prefix.size());
  if (colon == std::string::npos) return std::nullopt;
  return Label{label.substr(prefix.size(), colon - prefix.size()), label.substr(colon + 1)};
}

nlohmann::json stream_metadata(const PeerConfig& config, const std::string& kind, const std::string& id) {
  const auto& document = config.document();
  nlohmann::json metadata = {{"version", 3}, {"kind", kind}, {"id", id}};
  metadata["transport_epoch"] = copied(document, "transport_epoch");
  const bool host = config.is_host();
  if (config.local()) {
    check_local_connection(document);
    metadata["issuer"] = "local";
    for (const char* key : {"attempt_id", "native_session_id", "native_authorization_generation"}) {
      metadata[key] = copied(document, key);
    }
    metadata["from"] = copied(document, host ? "host_native_id" : "player_native_id");
    metadata["to"] = copied(document, host ? "player_native_id" : "host_native_id");
  } else {
    for (const char* key : {"access_request_id", "room_id", "pairing_generation"}) {
      metadata[key] = copied(document, key);
    }
    metadata["from"] = copied(document, host ? "host_device_id" : "player_device_id");
    metadata["to"] = copied(document, host ? "player_device_id" : "host_device_id");
  }
  return metadata;
}

nlohmann::json expected_metadata(const PeerConfig& config, const std::string& kind, const std::string& id) {
  auto metadata = stream_metadata(config, kind, id);
  // Both keys were set by stream_metadata, so indexing them here inserts nothing.
  std::swap(metadata["from"], metadata["to"]);
  return metadata;
}

bool input_packet_valid(const std::string& kind, bool is_host, const std::uint8_t* packet, std::size_t len) {
  // The length test must precede the read of packet[4].
  if (packet == nullptr || len < 32 || len > 1200) return false;
  // Ordered input carries 5 in both directions; otherwise the Host accepts 3 and the Player 4.
  const std::uint8_t marker = kind == "input-ordered" ? 5 : (is_host ? 3 : 4);
  return packet[4] == marker;
}

}  // namespace orv::internet::webrtc
