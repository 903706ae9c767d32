/*
 * Turns one drawn session into everything two peers need to agree on. One side calls draw() and
 * sends to_json(); the other rebuilds the same record with from_json(), which accepts nothing
 * malformed. Each side then derives its peer configuration with config() and, once both DTLS
 * digests are known, the shared document with bind_text(). Both outputs come from the same fields
 * and constants, so a change to either must reach both processes or their documents differ.
 */
#include "local_session.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "orv/internet/canonical.h"
#include "video_codec.h"

namespace orv::stream {
namespace {

using nlohmann::json;

// Goes into both config() and the rtc part of the binding, and equals the default epoch of
// send_negotiation(), so the three have to change together.
constexpr std::uint32_t transport_epoch = 1;
constexpr const char* host_native_id = "orv-stream-host";
constexpr const char* player_native_id = "orv-stream-player";

// Takes an even number of digits, two per byte: 32 digits come from 16 random bytes.
std::string random_hex(std::size_t digits) {
  std::string bytes(digits / 2, '\0');
  // RAND_bytes reports success only as 1. Without the throw the buffer would stay zero-filled and
  // sessions would share their identifiers.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    text += hex[byte >> 4];
    text += hex[byte & 15];
  }
  return text;
}

// Accepts exactly the form random_hex() writes, so upper-case digits or another length fail. The
// type test comes first because get_ref() throws on a value that is not a string.
bool hex_of(const json& value, std::size_t digits) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Both bounds are inclusive. Negative numbers and fractions fail the unsigned test, and the 64-bit
// read keeps 4294967297 from wrapping to 1 and passing.
bool size_of(const json& value, std::uint32_t low, std::uint32_t high) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() >= low && value.get<std::uint64_t>() <= high;
}

}  // namespace

// Part of both config() and the binding, so a member added here changes the digest as well. The
// profile is derived from the codec and is not sent in the hello.
json StreamShape::media() const {
  return {{"width", width},         {"height", height},          {"fps", fps},
          {"bitrate_mbps", bitrate_mbps}, {"codec", codec},   {"codec_profile", codec_profile(codec)},
          {"fps_mode", "normal"},   {"bit_depth", 8},            {"chroma", "420"},
          {"audio_codec", "opus"},  {"audio_channels", 2},       {"audio_sample_rate", 48000}};
}

LocalSession LocalSession::draw(const StreamShape& shape, bool input, bool stamped) {
  // Positional initialization: the values must follow the member order of LocalSession, four of 32
  // digits and then two of 64.
  LocalSession session{random_hex(32), random_hex(32), random_hex(32), random_hex(32), random_hex(64), random_hex(64),
                       shape, input, stamped};
  while (session.player_fingerprint == session.host_fingerprint) session.player_fingerprint = random_hex(64);
  return session;
}

json LocalSession::to_json() const {
  return {{"attempt_id", attempt_id},
          {"native_session_id", native_session_id},
          {"native_authorization_generation", native_authorization_generation},
          {"source_generation", source_generation},
          {"host_fingerprint", host_fingerprint},
          {"player_fingerprint", player_fingerprint},
          {"width", shape.width},
          {"height", shape.height},
          {"fps", shape.fps},
          {"bitrate_mbps", shape.bitrate_mbps},
          {"codec", shape.codec},
          {"input", input},
          {"stamped", stamped}};
}

// Checks each member before copying any. value() with a null default turns a missing member into
// null, which then fails the form checks.
std::optional<LocalSession> LocalSession::from_json(const json& hello) {
  // value() throws on anything but an object, so this test has to come first.
  if (!hello.is_object()) return std::nullopt;
  for (const char* key : {"attempt_id", "native_session_id", "native_authorization_generation", "source_generation"}) {
    if (!hex_of(hello.value(key, json()), 32)) return std::nullopt;
  }
  for (const char* key : {"host_fingerprint", "player_fingerprint"}) {
    if (!hex_of(hello.value(key, json()), 64)) return std::nullopt;
  }
  // Wider than the ranges parse_options() allows a Host, yet small enough that the later copies
  // into 32-bit fields lose nothing.
  if (!size_of(hello.value("width", json()), 2, 7680) || !size_of(hello.value("height", json()), 2, 4320) ||
      !size_of(hello.value("fps", json()), 1, 240) || !size_of(hello.value("bitrate_mbps", json()), 1, 1000)) {
    return std::nullopt;
  }
  // A Host that names no codec streams H.264.
  const auto codec = hello.value("codec", json("h264"));
  // These are the media record's names, so "h265" is refused here. The default covers only an
  // absent member; an explicit null fails.
  if (!codec.is_string() || (codec != "h264" && codec != "hevc" && codec != "av1")) return std::nullopt;
  // A Host that does not say takes input and stamps its pictures.
  const auto input = hello.value("input", json(true));
  const auto stamped = hello.value("stamped", json(true));
  if (!input.is_boolean() || !stamped.is_boolean()) return std::nullopt;
  LocalSession session;
  session.input = input.get<bool>();
  session.stamped = stamped.get<bool>();
  // operator[] on a const object requires the key to exist, which the checks above have
  // established.
  session.attempt_id = hello["attempt_id"];
  session.native_session_id = hello["native_session_id"];
  session.native_authorization_generation = hello["native_authorization_generation"];
  session.source_generation = hello["source_generation"];
  session.host_fingerprint = hello["host_fingerprint"];
  session.player_fingerprint = hello["player_fingerprint"];
  session.shape = {hello["width"], hello["height"], hello["fps"], hello["bitrate_mbps"], codec.get<std::string>()};
  return session;
}

// The two sides' results differ only in the role and in the swapped addresses. One address each
// way and an empty ICE server list keep the connection between those two.
json LocalSession::config(const std::string& role, const std::string& own_address,
                          const std::string& peer_address) const {
  return {{"role", role},
          {"remaining_ms", 60000},
          {"transport_epoch", transport_epoch},
          {"connection_kind", "local"},
          {"attempt_id", attempt_id},
          {"native_session_id", native_session_id},
          {"native_authorization_generation", native_authorization_generation},
          {"source_generation", source_generation},
          {"host_native_id", host_native_id},
          {"player_native_id", player_native_id},
          {"host_fingerprint", host_fingerprint},
          {"player_fingerprint", player_fingerprint},
          {"local_addresses", json::array({own_address})},
          {"peer_addresses", json::array({peer_address})},
          {"media", shape.media()},
          {"ice_servers", json::array()},
          {"video_formats", json::array({video_format(shape.codec)})}};
}

// The digests go in by role, not as own and peer: both sides pass the Host's first, or their texts
// differ.
std::string LocalSession::bind_text(const std::string& host_dtls_sha256, const std::string& player_dtls_sha256) const {
  const json binding = {{"issuer", "local"},
                        {"version", 1},
                        {"attempt_id", attempt_id},
                        {"host_native_id", host_native_id},
                        {"player_native_id", player_native_id},
                        {"host_fingerprint", host_fingerprint},
                        {"player_fingerprint", player_fingerprint},
                        {"native_session_id", native_session_id},
                        {"native_authorization_generation", native_authorization_generation},
                        {"source_generation", source_generation},
                        {"transport_engine", "libwebrtc"},
                        {"session_lifetime", "host_consent"},
                        {"rtc",
                         {{"version", 10},
                          {"stack", "libwebrtc"},
                          {"transport_epoch", transport_epoch},
                          {"host_dtls_sha256", host_dtls_sha256},
                          {"player_dtls_sha256", player_dtls_sha256}}},
                        {"media", shape.media()},
                        {"scopes", input ? json::array({"screen", "audio", "input"}) : json::array({"screen", "audio"})}};
  // The digest is taken over the binding alone and placed beside it, from the same object that is
  // dumped.
  return json{{"binding", binding}, {"binding_digest", internet::canonical_digest(binding)}}.dump();
}

}  // namespace orv::stream
