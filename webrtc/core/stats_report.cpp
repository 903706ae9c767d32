/*
 * Reduces a WebRTC stats report, a JSON array of objects linked by id strings, to small JSON
 * objects with checked values. Route discovery follows a transport to its selected candidate pair
 * and that pair's two candidates; the transport id it yields is what stream selection matches on.
 * Stream selection filters by type, transport, mid and codec, then copies members through the
 * bounds tables. The receiver and sender builders add time and epoch stamps around the selected
 * streams. Missing or out-of-range values are mostly left out instead of raising errors.
 */
#include "stats_report.h"

#include <cmath>
#include <vector>

namespace orv::internet::webrtc::stats {
namespace {

using nlohmann::json;

// Up to this value a double holds each whole number exactly, so counters within it survive the
// conversion used for checking.
constexpr double max_safe = 9007199254740991.0;  // 2^53 - 1

// A copied member and its bounds.
struct Bounds {
  const char* name;
  // Both bounds are inclusive.
  double min;
  double max;
  // Refuses fractions but not the floating-point type: 3.0 passes, 3.5 does not.
  bool integral;
};

// Names are used both to read the report and to write the result. Only packetsLost may be
// negative; sizes, clock rate and channels start at 1, so a zero there is dropped rather than
// passed on.
constexpr Bounds receiving_members[] = {
    {"bytesReceived", 0, max_safe, true},
    {"packetsReceived", 0, max_safe, true},
    {"framesReceived", 0, max_safe, true},
    {"framesDecoded", 0, max_safe, true},
    {"framesRendered", 0, max_safe, true},
    {"framesDropped", 0, max_safe, true},
    {"jitterBufferEmittedCount", 0, max_safe, true},
    {"nackCount", 0, 4294967295.0, true},
    {"pliCount", 0, 4294967295.0, true},
    {"firCount", 0, 4294967295.0, true},
    {"freezeCount", 0, 4294967295.0, true},
    {"packetsLost", -2147483648.0, 2147483647.0, true},
    {"jitter", 0, max_safe, false},
    {"totalDecodeTime", 0, max_safe, false},
    {"jitterBufferDelay", 0, max_safe, false},
    {"totalFreezesDuration", 0, max_safe, false},
    {"frameWidth", 1, 16384, true},
    {"frameHeight", 1, 16384, true},
    {"clockRate", 1, 384000, true},
    {"channels", 1, 8, true},
};

// The time totals, the send delay and the target bitrate may carry fractions; the other entries
// must be whole.
constexpr Bounds sending_members[] = {
    {"ssrc", 0, 4294967295.0, true},
    {"framesEncoded", 0, max_safe, true},
    {"keyFramesEncoded", 0, max_safe, true},
    {"framesSent", 0, max_safe, true},
    {"bytesSent", 0, max_safe, true},
    {"packetsSent", 0, max_safe, true},
    {"retransmittedPacketsSent", 0, max_safe, true},
    {"retransmittedBytesSent", 0, max_safe, true},
    {"qualityLimitationResolutionChanges", 0, max_safe, true},
    {"nackCount", 0, 4294967295.0, true},
    {"pliCount", 0, 4294967295.0, true},
    {"firCount", 0, 4294967295.0, true},
    {"totalEncodeTime", 0, max_safe, false},
    {"targetBitrate", 0, max_safe, false},
    {"totalPacketSendDelay", 0, max_safe, false},
    {"orvFramesInput", 0, 4294967295.0, true},
    {"orvFramesDroppedByCapturer", 0, 4294967295.0, true},
    {"orvFramesDroppedByBadTimestamp", 0, 4294967295.0, true},
    {"orvFramesDroppedByEncoderQueue", 0, 4294967295.0, true},
    {"orvFramesDroppedByRateLimiter", 0, 4294967295.0, true},
    {"orvFramesDroppedByCongestionWindow", 0, 4294967295.0, true},
    {"orvFramesDroppedByEncoder", 0, 4294967295.0, true},
    {"frameWidth", 1, 16384, true},
    {"frameHeight", 1, 16384, true},
};

constexpr const char* limitation_names[] = {"none", "cpu", "bandwidth", "other"};

// The member `key` of `object`, or null when `object` is no object or lacks it.
const json* member(const json& object, const char* key) {
  // The pointer returned below refers into `object`, so it is valid only while that object lives
  // unchanged.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool string_member_is(const json& object, const char* key, const std::string& expected) {
  const auto* value = member(object, key);
  // The type is tested first because get_ref throws on a mismatch; the reference avoids copying
  // the string.
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A finite number, as a double.
std::optional<double> finite_number(const json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const auto number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

bool within(const json* value, double min, double max, bool integral) {
  // An absent member arrives as null and yields no number, so callers can pass the result of
  // member() straight in.
  const auto number = finite_number(value);
  if (!number || *number < min || *number > max) return false;
  return !integral || std::trunc(*number) == *number;
}

// The object of the report whose "id" is `id`.
const json* object_with_id(const json& report, const std::string& id) {
  // The first match wins when ids repeat. This is a linear scan, run once for each reference that
  // is followed.
  for (const auto& object : report) {
    if (string_member_is(object, "id", id)) return &object;
  }
  return nullptr;
}

std::uint64_t unsigned_member(const json& object, const char* key) {
  const auto number = finite_number(member(object, key));
  // Checked before the cast, since converting a negative or too large double to an unsigned
  // integer is undefined. A missing or refused value reads as 0, and a fraction is cut off: 12.7
  // becomes 12.
  if (!number || *number < 0 || *number > max_safe) return 0;
  return static_cast<std::uint64_t>(*number);
}

template <std::size_t N>
void copy_members(const json& from, const Bounds (&table)[N], json& to) {
  for (const auto& bounds : table) {
    const auto* value = member(from, bounds.name);
    // Copies the original JSON value, not the double used for checking, so an integer stays an
    // integer in the output.
    if (within(value, bounds.min, bounds.max, bounds.integral)) to[bounds.name] = *value;
  }
}

void copy_quality_limitation(const json& from, json& to) {
  if (const auto reason = string_member(from, "qualityLimitationReason")) {
    for (const char* name : limitation_names) {
      // A reason outside the four known names is dropped.
      if (*reason == name) to["qualityLimitationReason"] = *reason;
    }
  }
  const auto* durations = member(from, "qualityLimitationDurations");
  if (durations == nullptr || !durations->is_object()) return;
  json kept = json::object();
  for (const char* name : limitation_names) {
    const auto* value = member(*durations, name);
    // Each duration is judged alone, so one bad entry does not discard the others.
    if (within(value, 0, max_safe, false)) kept[name] = *value;
  }
  // An object with nothing left in it is omitted altogether.
  if (!kept.empty()) to["qualityLimitationDurations"] = std::move(kept);
}

// Whether `object` is a stream of the wanted kind, transport, media id and
// codec, with a usable ssrc.
bool candidate_stream(const json& report, const json& object, const char* type, const std::string& transport_id,
                      const std::string& mid, const std::string& mime) {
  if (!string_member_is(object, "type", type) || !string_member_is(object, "transportId", transport_id) ||
      !string_member_is(object, "mid", mid)) {
    return false;
  }
  // A missing "active" is accepted; when present it must be the boolean true.
  if (const auto* active = member(object, "active"); active != nullptr && !(active->is_boolean() && active->get<bool>())) {
    return false;
  }
  const auto codec_id = string_member(object, "codecId");
  if (!codec_id) return false;
  // The stream names its codec only by id, so the MIME type has to be looked up in a second
  // object. The comparison is case-sensitive.
  const auto* codec = object_with_id(report, *codec_id);
  if (codec == nullptr || !string_member_is(*codec, "type", "codec") || !string_member_is(*codec, "mimeType", mime)) {
    return false;
  }
  const auto* ssrc = member(object, "ssrc");
  // The integer type is required here, so 5.0 is refused although the range check alone would let
  // it through.
  return ssrc != nullptr && ssrc->is_number_integer() && within(ssrc, 0, 4294967295.0, true);
}

// Among several received streams, the one whose last packet arrived last;
// null when any lacks the time, it is negative, or the latest is shared.
const json* latest_received(const std::vector<const json*>& candidates) {
  const json* latest = nullptr;
  // Lies below any accepted time, so the first candidate with a valid time becomes the latest.
  double latest_time = -1;
  bool shared = false;
  for (const auto* candidate : candidates) {
    const auto time = finite_number(member(*candidate, "lastPacketReceivedTimestamp"));
    if (!time || *time < 0) return nullptr;
    if (*time > latest_time) {
      latest = candidate;
      latest_time = *time;
      // A newer time clears an earlier tie: times 5, 5, 7 pick the third stream, while 5, 7, 7
      // give null.
      shared = false;
    } else if (*time == latest_time) {
      shared = true;
    }
  }
  return shared ? nullptr : latest;
}

}  // namespace

bool usable(const json& report) {
  // The size cap also bounds the nested scans that look up ids within the report.
  if (!report.is_array() || report.size() > max_report_objects) return false;
  for (const auto& object : report) {
    if (!object.is_object()) return false;
  }
  return true;
}

std::optional<RouteReading> discover_route(const json& report) {
  if (!usable(report)) return std::nullopt;
  for (const auto& transport : report) {
    if (!string_member_is(transport, "type", "transport")) continue;
    const auto pair_id = string_member(transport, "selectedCandidatePairId");
    const auto transport_id = string_member(transport, "id");
    // A transport without a selected pair is passed over and the next one is tried. Once a pair is
    // named, a broken link below ends the search instead.
    if (!pair_id || !transport_id) continue;
    const json* pair = nullptr;
    for (const auto& object : report) {
      if (string_member_is(object, "id", *pair_id) && string_member_is(object, "type", "candidate-pair")) {
        pair = &object;
        break;
      }
    }
    if (pair == nullptr) return std::nullopt;
    const auto local_id = string_member(*pair, "localCandidateId");
    const auto remote_id = string_member(*pair, "remoteCandidateId");
    if (!local_id || !remote_id) return std::nullopt;
    const auto* local = object_with_id(report, *local_id);
    const auto* remote = object_with_id(report, *remote_id);
    if (local == nullptr || remote == nullptr) return std::nullopt;
    // One relayed end is enough to make the whole route count as relayed.
    const bool relayed =
        string_member_is(*local, "candidateType", "relay") || string_member_is(*remote, "candidateType", "relay");
    return RouteReading{relayed ? "relay" : "direct", *transport_id, *pair};
  }
  return std::nullopt;
}

json stats_event(const RouteReading& route) {
  const auto rtt = finite_number(member(route.pair, "currentRoundTripTime"));
  return {{"event", "stats"},
          {"route", route.route},
          {"rtt_ms", rtt ? *rtt * 1000.0 : 0.0},
          {"bytes_sent", unsigned_member(route.pair, "bytesSent")},
          {"bytes_received", unsigned_member(route.pair, "bytesReceived")}};
}

std::string video_mime(const std::string& codec) {
  if (codec == "hevc") return "video/H265";
  if (codec == "av1") return "video/AV1";
  // Any other codec name ends up here too. sender_object refuses unknown names beforehand;
  // receiver_object does not.
  return "video/H264";
}

json select_stream(const json& report, const std::string& transport_id, const std::string& mid,
                   const std::string& mime, Direction direction) {
  if (!usable(report)) return json::object();
  const bool sending = direction == Direction::sending;
  const char* type = sending ? "outbound-rtp" : "inbound-rtp";
  std::vector<const json*> candidates;
  for (const auto& object : report) {
    if (candidate_stream(report, object, type, transport_id, mid, mime)) candidates.push_back(&object);
  }
  // Several matching outgoing streams are ambiguous and give an empty object, whereas several
  // incoming ones are settled by the last packet time.
  if (candidates.empty() || (sending && candidates.size() > 1)) return json::object();
  const json* chosen = candidates.size() == 1 ? candidates.front() : latest_received(candidates);
  if (chosen == nullptr) return json::object();

  // The ssrc can be dereferenced because candidate_stream has already required it. The codec is
  // the part after the slash, "video/H265" giving "H265".
  json result = {{"ssrc", *member(*chosen, "ssrc")}, {"codec", mime.substr(mime.find('/') + 1)}};
  if (sending) {
    copy_members(*chosen, sending_members, result);
    copy_quality_limitation(*chosen, result);
  } else {
    copy_members(*chosen, receiving_members, result);
  }
  return result;
}

json receiver_object(const json& report, const std::string& transport_id, const std::string& video_mid,
                     const std::string& audio_mid, const std::string& codec, std::int64_t sampled_us,
                     std::uint32_t epoch, const json& pair) {
  json receiver = {{"sampled_us", sampled_us}, {"epoch", epoch}};
  // The stamps are returned even when nothing else can be read, unlike sender_object, which gives
  // an empty object for bad stamps.
  if (epoch == 0 || sampled_us <= 0 || !usable(report)) return receiver;
  const auto* rtt = member(pair, "currentRoundTripTime");
  // The range is in seconds, so at most 60000 ms is reported; outside it the key is left out.
  if (within(rtt, 0, 60, false)) receiver["rtt_ms"] = rtt->get<double>() * 1000.0;
  if (!video_mid.empty()) {
    auto video = select_stream(report, transport_id, video_mid, video_mime(codec), Direction::receiving);
    // An empty selection leaves the key out, so a present "video" has at least its ssrc and codec.
    if (!video.empty()) receiver["video"] = std::move(video);
  }
  if (!audio_mid.empty()) {
    auto audio = select_stream(report, transport_id, audio_mid, "audio/opus", Direction::receiving);
    if (!audio.empty()) receiver["audio"] = std::move(audio);
  }
  return receiver;
}

json sender_object(const json& report, const std::string& transport_id, const std::string& video_mid,
                   const std::string& codec, std::int64_t sampled_us, std::uint32_t epoch) {
  // The codec is checked here because video_mime would otherwise treat an unknown name as H264.
  if (epoch == 0 || sampled_us <= 0 || (codec != "h264" && codec != "hevc" && codec != "av1")) return json::object();
  json sender = {{"sampled_us", sampled_us}, {"epoch", epoch}};
  if (!video_mid.empty()) {
    // An unusable report gives an empty selection, leaving a sender object with just its stamps.
    auto video = select_stream(report, transport_id, video_mid, video_mime(codec), Direction::sending);
    if (!video.empty()) sender["video"] = std::move(video);
  }
  return sender;
}

}  // namespace orv::internet::webrtc::stats
