// The rules of the stream kinds: who may create each, the delivery options and
// protocol of its data channel, its queue cap, its label and its metadata. No
// WebRTC types: these are checked the same way on both sides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "peer_config.h"

namespace orv::internet::webrtc {

// What a stream's creator side and the peer's flags are when a kind is tested.
struct KindContext {
  bool is_host = false;
  bool native = false;
  bool input_granted = false;
  bool input_retired = false;
};

// "input", "input-ordered" and "media-control".
bool input_channel(const std::string& kind);
// "input" and "input-ordered".
bool input_packet_channel(const std::string& kind);
// Kinds of which at most one stream is live at a time.
bool single_instance(const std::string& kind);
// Whether a stream of `kind` may exist; `local` says the data channel was
// created on this side.
bool kind_allowed(const std::string& kind, bool local, const KindContext& context);

// The data channel's protocol for `kind` on this connection.
std::string channel_protocol(const PeerConfig& config, const std::string& kind);

// Bytes a stream of `kind` may hold queued, and may leave in its data
// channel's own buffer before more is handed to it.
std::uint64_t queue_cap(const std::string& kind);

// "orv2:" kind ":" id.
std::string stream_label(const std::string& kind, const std::string& id);
struct Label {
  std::string kind;
  std::string id;
};
// Splits a label at its first two colons; empty when it is not of that form.
std::optional<Label> parse_label(const std::string& label);

// The metadata this side sends on a stream. Raises when the configuration
// lacks a copied key (or, on a local connection, fails its checks again).
nlohmann::json stream_metadata(const PeerConfig& config, const std::string& kind, const std::string& id);
// The metadata expected from the other side: the own one with "from" and "to"
// exchanged.
nlohmann::json expected_metadata(const PeerConfig& config, const std::string& kind, const std::string& id);

// Whether a received input packet meets the length and direction-marker rules
// for a stream of `kind` on this side.
bool input_packet_valid(const std::string& kind, bool is_host, const std::uint8_t* packet, std::size_t len);

}  // namespace orv::internet::webrtc
