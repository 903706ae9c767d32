// The local session the two orv-stream processes agree on: the identifiers the
// Host draws at random and sends in its "hello", the peer configuration of the
// "local" connection kind confined to the rendezvous addresses, and the
// binding document with the issuer "local" built from both DTLS digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::stream {

// The picture and sound of the stream (video as `codec`, stereo Opus at 48 kHz).
struct StreamShape {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_mbps = 8;
  std::string codec = "h264";  // the media record's codec: "h264", "hevc" or "av1" (video_codec.h)

  nlohmann::json media() const;
};

struct LocalSession {
  std::string attempt_id;                       // 32 lower-case hex digits
  std::string native_session_id;                // 32
  std::string native_authorization_generation;  // 32
  std::string source_generation;                // 32
  std::string host_fingerprint;                 // 64
  std::string player_fingerprint;               // 64
  StreamShape shape;
  bool input = true;    // the Player may send input (the binding's "input" scope)
  bool stamped = true;  // the Host's pictures carry their frame number stamp

  // Fresh random identifiers (from the OpenSSL random source).
  static LocalSession draw(const StreamShape& shape, bool input = true, bool stamped = true);
  // The Host's "hello" members, and back; nothing when a member breaks its form.
  nlohmann::json to_json() const;
  static std::optional<LocalSession> from_json(const nlohmann::json& hello);

  // The configuration of this side's peer; `role` "host" or "player".
  nlohmann::json config(const std::string& role, const std::string& own_address, const std::string& peer_address) const;
  // The bind text both sides give their peer: the binding and its digest.
  std::string bind_text(const std::string& host_dtls_sha256, const std::string& player_dtls_sha256) const;
};

}  // namespace orv::stream
