/*
 * Checks the JSON configuration of a WebRTC peer and turns it into typed values. The constructor
 * settles role, time limit, epoch, connection kind, attempt id and media, and a local connection
 * also has to pass check_local_connection, which callers can run on its own. ICE servers, relay
 * choice and video formats are parsed from the kept JSON at every call, so their errors appear
 * only when the factory step asks for them. Failures go through fail with a fixed code, and the
 * order of the checks decides which code a configuration with several errors gives.
 */
#include "peer_config.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "failure.h"
#include "orv/internet/formats.h"
#include "orv/internet/readers.h"

namespace orv::internet::webrtc {
namespace {

using nlohmann::json;

constexpr std::int32_t max_int32 = 2147483647;

// Returns a pointer into `object`, valid only while that object lives unchanged. A key holding
// JSON null still gives a non-null pointer, so presence tests count it as present.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A string member of the exact shape `accept` allows, else `code`.
std::string text_member(const json& object, const char* key, bool (*accept)(std::string_view), const char* code) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) fail(code);
  const auto& text = value->get_ref<const std::string&>();
  if (!accept(text)) fail(code);
  return text;
}

// Accepts 1 to 256 bytes of ASCII from space to tilde. Bytes of 128 and above fail whether char is
// signed (negative) or unsigned (over 126).
bool printable_id(std::string_view text) {
  return !text.empty() && text.size() <= 256 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 32 && c <= 126; });
}

bool address_text(std::string_view text) {
  return !text.empty() && text.size() <= 128 && text.find_first_of(" \t\r\n") == std::string_view::npos;
}

// Requires an array of 1 to 16 entries; a missing or empty list fails just as a malformed one
// does.
void address_list(const json& config, const char* key) {
  const json* list = member(config, key);
  if (list == nullptr || !list->is_array() || list->empty() || list->size() > 16) fail("RTC_LOCAL_NETWORK");
  for (const auto& entry : *list) {
    if (!entry.is_string() || !address_text(entry.get_ref<const std::string&>())) fail("RTC_LOCAL_NETWORK");
  }
}

// A string member of 0..max bytes with no CR or LF (used for video format parameters).
bool plain_text(const json& value, std::size_t min, std::size_t max) {
  // `min` lets one check serve both parameter names (1 to 64 bytes) and their values, which may be
  // empty (0 to 128).
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() >= min && text.size() <= max && text.find_first_of("\r\n") == std::string::npos;
}

}  // namespace

void check_local_connection(const json& config) {
  for (const char* key : {"native_session_id", "native_authorization_generation", "source_generation"}) {
    text_member(config, key, hex32, "RTC_LOCAL_IDENTITY");
  }
  const auto host_id = text_member(config, "host_native_id", printable_id, "RTC_LOCAL_IDENTITY");
  const auto player_id = text_member(config, "player_native_id", printable_id, "RTC_LOCAL_IDENTITY");
  // The two sides must differ in id and, below, in fingerprint, so a configuration cannot name one
  // peer as both ends.
  if (host_id == player_id) fail("RTC_LOCAL_IDENTITY");
  const auto host_fp = text_member(config, "host_fingerprint", hex64, "RTC_LOCAL_IDENTITY");
  const auto player_fp = text_member(config, "player_fingerprint", hex64, "RTC_LOCAL_IDENTITY");
  if (host_fp == player_fp) fail("RTC_LOCAL_IDENTITY");

  const json* servers = member(config, "ice_servers");
  // The key must be present and its array empty: a local connection uses no STUN or TURN server,
  // and leaving the key out is an error.
  if (servers == nullptr || !servers->is_array() || !servers->empty()) fail("RTC_LOCAL_NETWORK");
  // Absent or exactly false passes; null, 0 and true are all refused.
  if (const json* relay = member(config, "relay_only"); relay != nullptr && *relay != json(false)) {
    fail("RTC_LOCAL_NETWORK");
  }
  address_list(config, "local_addresses");
  address_list(config, "peer_addresses");
  // Presence alone is refused, even with a null value. Two of these, access_request_id and
  // pairing_generation, are the ones an internet connection must have.
  for (const char* key : {"access_request_id", "room_id", "host_device_id", "player_device_id", "pairing_generation"}) {
    if (member(config, key) != nullptr) fail("RTC_LOCAL_ISSUER");
  }
  if (member(config, "profile") != nullptr) fail("RTC_SCHEMA");
}

// The parentheses around the moved value matter: with braces, nlohmann::json can build an array of
// one element instead, and the object test below would fail.
PeerConfig::PeerConfig(json config, bool callbacks_present) : json_(std::move(config)) {
  if (!json_.is_object()) fail("RTC_CONFIG");
  const json* role = member(json_, "role");
  is_host_ = role != nullptr && *role == "host";
  // Checked before the role is refused, so a configuration wrong in both reports the number first.
  // The upper limit, 120000 ms, is two minutes.
  remaining_ms_ = number(json_, "remaining_ms", 1, 120000);
  if (role == nullptr || (*role != "host" && *role != "player") || !callbacks_present) fail("RTC_CONFIG");
  if (member(json_, "profile") != nullptr) fail("RTC_SCHEMA");
  transport_epoch_ = number(json_, "transport_epoch", 1, max_int32);

  const json* kind = member(json_, "connection_kind");
  // A missing kind means internet, but an explicit null matches neither name and is refused.
  if (kind == nullptr || *kind == "internet") {
    local_ = false;
  } else if (*kind == "local") {
    local_ = true;
  } else {
    fail("RTC_CONNECTION_KIND");
  }
  if (local_) {
    check_local_connection(json_);
  } else {
    // Only the range check is wanted here; the value is not stored.
    number(json_, "pairing_generation", 1, max_int32);
  }

  const json* attempt = member(json_, local_ ? "attempt_id" : "access_request_id");
  if (attempt == nullptr || !attempt->is_string()) fail("RTC_ATTEMPT");
  attempt_id_ = attempt->get<std::string>();
  // An internet id may be written as a UUID: 36 characters less four hyphens leave the 32 that go
  // to hex32. A local id is tested as it stands.
  if (!local_) std::erase(attempt_id_, '-');
  if (!hex32(attempt_id_)) fail("RTC_ATTEMPT");

  media_ = Media::parse(json_.at("media"));
}

std::vector<IceServer> PeerConfig::ice_servers() const {
  std::vector<IceServer> servers;
  const json* list = member(json_, "ice_servers");
  // An empty list is valid here, and is what a local connection always has.
  if (list == nullptr || !list->is_array() || list->size() > 32) fail("RTC_ICE_CONFIG");
  for (const auto& entry : *list) {
    if (!entry.is_object()) fail("RTC_ICE_CONFIG");
    for (const auto& [key, value] : entry.items()) {
      // Unknown keys are refused rather than skipped, so a misspelt "credential" cannot pass
      // unnoticed.
      if (key != "urls" && key != "username" && key != "credential") fail("RTC_ICE_CONFIG");
    }
    IceServer server;
    const json* urls = member(entry, "urls");
    if (urls == nullptr || !urls->is_array() || urls->empty() || urls->size() > 32) fail("RTC_ICE_CONFIG");
    for (const auto& url : *urls) {
      if (!url.is_string()) fail("RTC_ICE_CONFIG");
      const auto& text = url.get_ref<const std::string&>();
      // The prefixes are matched in lower case only; "TURN:" is refused.
      const bool scheme = text.starts_with("stun:") || text.starts_with("stuns:") || text.starts_with("turn:") ||
                          text.starts_with("turns:");
      if (!scheme || text.size() > 2048) fail("RTC_ICE_CONFIG");
      server.urls.push_back(text);
    }
    if (const json* user = member(entry, "username")) {
      if (!user->is_string() || user->get_ref<const std::string&>().size() > 512) fail("RTC_ICE_CONFIG");
      server.username = user->get<std::string>();
    }
    if (const json* credential = member(entry, "credential")) {
      if (!credential->is_string() || credential->get_ref<const std::string&>().size() > 1024) fail("RTC_ICE_CONFIG");
      server.credential = credential->get<std::string>();
    }
    servers.push_back(std::move(server));
  }
  return servers;
}

bool PeerConfig::android_tv() const {
  const json* television = member(json_, "android_tv");
  // Only the boolean true counts. Null, 1 or "true" give false without an error, unlike
  // relay_only, which raises on a non-boolean.
  return television != nullptr && *television == true;
}

bool PeerConfig::relay_only() const {
  const json* relay = member(json_, "relay_only");
  if (relay == nullptr) return false;
  if (!relay->is_boolean()) fail("RTC_ICE_CONFIG");
  return relay->get<bool>();
}

std::vector<VideoFormat> PeerConfig::video_formats() const {
  const json* list = member(json_, "video_formats");
  if (list == nullptr || !list->is_array() || list->empty() || list->size() > 16) fail("RTC_FORMATS");
  std::vector<VideoFormat> formats;
  for (const auto& entry : *list) {
    // Two members, with both names present, means exactly these two keys. It also makes the const
    // operator[] below valid, since that requires the key to exist.
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("name") || !entry.contains("parameters")) {
      fail("RTC_SCHEMA");
    }
    const json& name = entry["name"];
    if (name != "AV1" && name != "H264" && name != "H265") fail("RTC_FORMATS");
    const json& parameters = entry["parameters"];
    if (!parameters.is_object() || parameters.size() > 16) fail("RTC_FORMATS");
    VideoFormat format{name.get<std::string>(), {}};
    for (const auto& [key, value] : parameters.items()) {
      // CR and LF end a line in SDP, so neither a name nor a value may contain them.
      if (!plain_text(json(key), 1, 64) || !plain_text(value, 0, 128)) fail("RTC_FORMATS");
      format.parameters.emplace(key, value.get<std::string>());
    }
    formats.push_back(std::move(format));
  }
  return formats;
}

bool PeerConfig::listed_address(const std::string& address, bool own_side) const {
  if (!local_) return false;
  // The constructor has already required both lists for a local connection, so at() finds its key.
  const auto& list = json_.at(own_side ? "local_addresses" : "peer_addresses");
  // Addresses are compared as text, not parsed: "FE80::1" does not match a listed "fe80::1".
  return std::any_of(list.begin(), list.end(), [&](const json& entry) { return entry == address; });
}

}  // namespace orv::internet::webrtc
