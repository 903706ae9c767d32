/*
 * Turns a grant file into a checked SessionGrant and derives from it what the peer is given. read
 * limits and parses the text, then hands the value to from_json, which tests it from the outside
 * in: top-level members, signaling, binding, media, codec. Either one refuses with an empty result
 * and a reason in problem. The remaining methods only read the stored JSON, so the same grant
 * gives the same answers at each call.
 */
#include "session_grant.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "orv/internet/canonical.h"
#include "video_codec.h"

namespace orv::stream {
namespace {

using nlohmann::json;

constexpr std::size_t max_grant_bytes = 64 * 1024;
// from_json compares the binding's size with this array's length and then looks up each name.
// "rtc" is absent because bind_text adds it; a name added here also raises the size a binding must
// have.
constexpr const char* binding_members[] = {
    "access_request_id", "host_device_id",  "player_device_id", "host_native_id",
    "player_native_id",  "host_fingerprint", "player_fingerprint", "pairing_generation",
    "native_session_id", "native_authorization_generation", "source_generation", "media",
    "scopes",            "expires_at",       "transport_engine", "session_lifetime"};

// A negative number, a fraction, a string or the null used for an absent member fails the first
// test, so get is never reached. Comparing in 64 bits keeps 4294967298 from wrapping to 2 and
// passing.
bool whole(const json& value, std::uint32_t low, std::uint32_t high) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() >= low && value.get<std::uint64_t>() <= high;
}

}  // namespace

std::optional<SessionGrant> SessionGrant::read(const std::string& path, const std::string& role, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "cannot read the grant file " + path;
    return std::nullopt;
  }
  // One byte more than the limit is asked for: a file of 65536 bytes passes, while reading 65537
  // shows it is too large without loading the rest.
  std::string text(max_grant_bytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > max_grant_bytes) {
    problem = "the grant file " + path + " is larger than 64 KiB";
    return std::nullopt;
  }
  // With exceptions turned off, malformed text, an empty file included, gives a discarded value
  // instead of a throw.
  const auto grant = json::parse(text, nullptr, false);
  if (grant.is_discarded()) {
    problem = "the grant file " + path + " is not JSON";
    return std::nullopt;
  }
  return from_json(grant, role, problem);
}

std::optional<SessionGrant> SessionGrant::from_json(const json& grant, const std::string& role, std::string& problem) {
  const auto refuse = [&](const std::string& why) {
    problem = "not a " + role + " grant: " + why;
    return std::nullopt;
  };
  // Three members in all and these three present means there is no fourth. is_object comes first
  // because an array also has a size.
  if (!grant.is_object() || grant.size() != 3 || !grant.contains("role") || !grant.contains("signaling") ||
      !grant.contains("binding")) {
    return refuse("it must hold exactly \"role\", \"signaling\" and \"binding\"");
  }
  if (grant["role"] != role) return refuse("its role is " + grant["role"].dump());
  const auto& signaling = grant["signaling"];
  // value() with a null default lets an absent member fail the same comparison as a wrong one. The
  // const operator[] must not be given an absent key, so contains comes before it. The epoch's
  // upper bound is the largest int32, so transport_epoch() converts without loss.
  if (!signaling.is_object() || signaling.value("role", json()) != role ||
      !whole(signaling.value("transport_epoch", json()), 1, 2147483647) || !signaling.contains("response") ||
      !signaling["response"].is_object() || !signaling["response"].value("grant", json()).is_object()) {
    return refuse("\"signaling\" is not a signaling configuration of this role");
  }
  const auto& binding = grant["binding"];
  if (!binding.is_object() || binding.size() != std::size(binding_members)) {
    return refuse("\"binding\" must hold the 16 binding members other than \"rtc\"");
  }
  // Keys in an object are unique, so with the count already equal, finding each name proves that
  // nothing else is there.
  for (const char* key : binding_members) {
    if (!binding.contains(key)) return refuse(std::string("\"binding\" lacks \"") + key + "\"");
  }
  const auto& media = binding["media"];
  // These ranges also make the conversions into shape below fit their fields.
  if (!media.is_object() || !whole(media.value("width", json()), 2, 7680) ||
      !whole(media.value("height", json()), 2, 4320) || !whole(media.value("fps", json()), 1, 240) ||
      !whole(media.value("bitrate_mbps", json()), 1, 1000)) {
    return refuse("the binding's media lacks its size, frame rate or bit rate");
  }
  // The codec the Host encodes and the Player decodes: one orv-stream offers.
  const auto codec = media.value("codec", json());
  // is_string has to be tested first, since get would throw on another type; codec_profile is
  // asked only about the three names listed here.
  if (!codec.is_string() || (codec != "h264" && codec != "hevc" && codec != "av1") ||
      media.value("codec_profile", json()) != codec_profile(codec.get<std::string>())) {
    return refuse("the binding's media names no video codec orv-stream offers (h264 high, hevc main, av1 main)");
  }
  SessionGrant session;
  session.role = role;
  session.signaling = signaling;
  session.binding = binding;
  session.shape = {media["width"], media["height"], media["fps"], media["bitrate_mbps"], codec.get<std::string>()};
  return session;
}

std::int32_t SessionGrant::transport_epoch() const { return signaling.at("transport_epoch").get<std::int32_t>(); }

// Only an array element equal to "input" counts: ["input"] gives true, while the bare string
// "input" gives false.
bool SessionGrant::input_granted() const {
  const auto& scopes = binding.at("scopes");
  return scopes.is_array() && std::find(scopes.begin(), scopes.end(), "input") != scopes.end();
}

json SessionGrant::peer_config() const {
  // This is the inner grant from the signaling response, which holds the room and the ICE servers,
  // not the outer value from_json was given.
  const auto& grant = signaling.at("response").at("grant");
  json config = {{"role", role},
                 {"remaining_ms", 60000},
                 {"transport_epoch", transport_epoch()},
                 {"connection_kind", "internet"},
                 {"pairing_generation", binding.at("pairing_generation")},
                 {"access_request_id", binding.at("access_request_id")},
                 {"room_id", grant.at("roomId")},
                 {"media", binding.at("media")},
                 {"ice_servers", json::array()},
                 {"video_formats", json::array({video_format(shape.codec)})}};
  // The identities the engine compares with the binding's.
  for (const char* key : {"host_device_id", "player_device_id", "host_native_id", "player_native_id",
                          "host_fingerprint", "player_fingerprint"}) {
    config[key] = binding.at(key);
  }
  // The grant's ICE servers, each "urls" as a list.
  for (const auto& server : grant.value("iceServers", json::array())) {
    // A copy, so the stored signaling configuration keeps its form: "urls": "x" becomes ["x"] only
    // in the result, and a list passes unchanged.
    json entry = server;
    if (entry.contains("urls") && entry["urls"].is_string()) entry["urls"] = json::array({entry["urls"]});
    config["ice_servers"].push_back(entry);
  }
  return config;
}

// The digests go by role, not by local and remote: both sides must pass the Host's first, or their
// texts differ. The binding is copied, so the stored one stays without "rtc".
std::string SessionGrant::bind_text(const std::string& host_dtls_sha256, const std::string& player_dtls_sha256) const {
  json complete = binding;
  complete["rtc"] = {{"version", 10},
                     {"stack", "libwebrtc"},
                     {"transport_epoch", transport_epoch()},
                     {"host_dtls_sha256", host_dtls_sha256},
                     {"player_dtls_sha256", player_dtls_sha256}};
  // The digest covers the binding with "rtc" already in it, so a change in either DTLS digest
  // changes it too.
  return json{{"binding", complete}, {"binding_digest", internet::canonical_digest(complete)}}.dump();
}

}  // namespace orv::stream
