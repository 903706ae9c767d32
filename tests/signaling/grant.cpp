/*
 * Turns one Session and a Role into matching test JSON and device values for either end of a
 * pairing. Both ends are built from the same Session fields, so a host and a player made from one
 * Session agree on identities, and Role just decides which side is self and which is peer. config
 * wraps response, while activate puts a value such as the one from binding into a response and
 * adds its digest. The signal builders take no Session and tie in through the transport epoch and
 * the version 10 that the builders share.
 */
#include "grant.h"

#include <ctime>

#include "orv/internet/canonical.h"

namespace orv::test {

// A time ends up like 2024-01-02T03:04:05Z, which is 20 characters plus the terminator, so the
// 32-byte buffer has room. The Z in the format is literal text and is true only because gmtime_r,
// not a local-time call, fills the fields.
std::string rfc3339(WallTime time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The native session block is the same for both roles; the grant's endpoint, peer and token swap.
// The generation appears twice, in the grant and as pairing_generation, and both come from the one
// Session field.
json response(const Session& s, Role role, const std::string& service_url, WallTime now) {
  const bool host = role == Role::host;
  using namespace std::chrono_literals;
  // In nlohmann's brace lists, a list whose entries are all pairs led by a string becomes an
  // object and other lists become arrays. The ICE server list has one entry, so json::array is
  // spelled out to keep it an array holding one object.
  return {
      {"access_request_id", s.access_request_id},
      {"slug", "kolmari"},
      {"socket_url", service_url},
      {"socket_path", "/socket.io"},
      {"host_session_grant", false},
      {"ignored_extra", "anything"},
      {"grant",
       {{"roomId", s.room_id},
        {"generation", s.generation},
        {"endpointId", host ? s.host_id : s.player_id},
        {"peerEndpointId", host ? s.player_id : s.host_id},
        {"tokenType", "Bearer"},
        {"scopes", {"signaling:connect", "signaling:send"}},
        {"token", host ? s.host_token : s.player_token},
        {"expiresAt", rfc3339(now + 100s)},
        {"iceServers", json::array({{{"urls", "stun:stun.example.net:3478"}}})},
        {"credentialType", "stun_only"},
        {"iceExpiresAt", nullptr}}},
      {"native_session",
       {{"transport_version", 10},
        {"pairing_id", s.pairing_id},
        {"pairing_generation", s.generation},
        {"exclusive", true},
        {"requested_scopes", {"audio", "screen", "input"}},
        {"transport_engine", "libwebrtc"},
        {"host_native_id", s.host_native},
        {"player_native_id", s.player_native},
        {"host_fingerprint", s.host_fingerprint},
        {"player_fingerprint", s.player_fingerprint},
        {"phase", "setup"}}},
  };
}

// No role is taken, because both ends must hold the same binding. With the same `now` as response
// it expires at the same second as the grant. Its transport epoch is fixed at 5, the default of
// config, so a case that passes config another epoch gets a binding that differs from it.
json binding(const Session& s, WallTime now) {
  using namespace std::chrono_literals;
  return {
      {"access_request_id", s.access_request_id},
      {"host_device_id", s.host_id},
      {"player_device_id", s.player_id},
      {"host_native_id", s.host_native},
      {"player_native_id", s.player_native},
      {"host_fingerprint", s.host_fingerprint},
      {"player_fingerprint", s.player_fingerprint},
      {"pairing_generation", s.generation},
      {"native_session_id", std::string(32, 'c')},
      {"native_authorization_generation", std::string(32, 'd')},
      {"source_generation", std::string(32, 'e')},
      {"transport_engine", "libwebrtc"},
      {"rtc",
       {{"version", 10},
        {"stack", "libwebrtc"},
        {"transport_epoch", 5},
        {"host_dtls_sha256", std::string(64, '1')},
        {"player_dtls_sha256", std::string(64, '2')}}},
      {"media",
       {{"width", 1920}, {"height", 1080}, {"fps", 60}, {"bitrate_mbps", 20}, {"codec", "h264"},
        {"codec_profile", "high"}, {"fps_mode", "normal"}, {"bit_depth", 8}, {"chroma", "420"},
        {"audio_codec", "opus"}, {"audio_channels", 2}, {"audio_sample_rate", 48000}}},
      {"scopes", {"audio", "screen"}},
      {"session_lifetime", "host_consent"},
      {"expires_at", rfc3339(now + 100s)},
  };
}

// Takes the response by value, so the caller's copy stays in its setup phase.
json activate(json response, const json& bound) {
  json& native = response["native_session"];
  native["phase"] = "active";
  native["binding"] = bound;
  // The digest is taken from the same value that was just stored as the binding, so the two agree.
  // A case that edits the binding afterwards leaves the old digest in place unless it computes a
  // new one.
  native["binding_digest"] = orv::internet::canonical_digest(bound);
  return response;
}

// Reads the real clock, unlike response and binding, so the grant inside expires 100 s after the
// call. The remaining_ms value is a constant and does not follow that expiry.
json config(const Session& s, Role role, const std::string& service_url, int transport_epoch) {
  const bool host = role == Role::host;
  const json host_device = {{"device_id", s.host_id}, {"native_id", s.host_native}, {"fingerprint", s.host_fingerprint}};
  const json player_device = {
      {"device_id", s.player_id}, {"native_id", s.player_native}, {"fingerprint", s.player_fingerprint}};
  return {
      {"transport_epoch", transport_epoch},
      {"role", host ? "host" : "player"},
      {"self", host ? host_device : player_device},
      {"peer", host ? player_device : host_device},
      {"remaining_ms", 120000},
      {"access_request_id", s.access_request_id},
      {"response", response(s, role, service_url, std::chrono::system_clock::now())},
  };
}

orv::internet::Snapshot self_of(const Session& s, Role role) {
  if (role == Role::host) return {s.host_id, s.host_native, s.host_fingerprint};
  return {s.player_id, s.player_native, s.player_fingerprint};
}

// Gives the opposite side to self_of: for Role::host it describes the player. The 10 and libwebrtc
// repeat the transport version and engine that response announces, so a change to one needs the
// other.
orv::internet::Device peer_of(const Session& s, Role role) {
  if (role == Role::host) return {s.player_id, s.player_native, s.player_fingerprint, "player", 10, {"libwebrtc"}};
  return {s.host_id, s.host_native, s.host_fingerprint, "host", 10, {"libwebrtc"}};
}

json offer_signal(int epoch, const std::string& sdp) {
  return {{"type", "offer"},
          {"payload",
           {{"transport_version", 10}, {"transport_epoch", epoch}, {"negotiation_epoch", 1}, {"type", "offer"},
            {"sdp", sdp}}}};
}

json answer_signal(int epoch) {
  return {{"type", "answer"},
          {"payload",
           {{"transport_version", 10}, {"transport_epoch", epoch}, {"negotiation_epoch", 1}, {"type", "answer"},
            {"sdp", "v=0\r\nanswer\r\n"}}}};
}

// The mid stays "0" whatever mline is, so only the default mline of 0 names the same index in
// both. Unlike the offer and answer, the payload carries no type of its own.
json candidate_signal(int epoch, int mline) {
  return {{"type", "candidate"},
          {"payload",
           {{"transport_version", 10}, {"transport_epoch", epoch}, {"negotiation_epoch", 1},
            {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"}, {"mid", "0"}, {"mline", mline}}}};
}

json cancel_signal(int epoch) {
  return {{"type", "cancel"}, {"payload", {{"transport_version", 10}, {"transport_epoch", epoch}}}};
}

}  // namespace orv::test
