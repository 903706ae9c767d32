/*
 * Turns capability matrices into JSON text and then into one document. Each Capability becomes an
 * object in capability_object, with its support word from support_text, and matrix_json joins the
 * objects into an array. encoder_json condenses the native matrix to one verdict per codec for a
 * requested profile. report parses these texts again, so a malformed one throws there instead of
 * reaching the result. No state is kept between calls.
 */
#include "orv/video/report.h"

#include <array>
#include <cstdio>

namespace orv::video {

// Bytes from 0x20 up pass through unchanged apart from quotes and backslashes, so UTF-8 text
// survives as it is.
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below without this cast.
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (byte < 0x20) {
      std::array<char, 7> escaped{};
      std::snprintf(escaped.data(), escaped.size(), "\\u%04x", byte);
      out.append(escaped.data(), 6);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::string_view support_text(const Capability& c) {
  // The profile check comes first, so an invalid profile reads as Unsupported even if the
  // capability is otherwise proven.
  if (!valid_probe_profile(c)) return "Unsupported";
  if (proven(c)) return "Supported";
  return c.support == support_unsupported ? "Unsupported" : "Unknown";
}

namespace {

std::string flag(bool value) { return value ? "true" : "false"; }

std::string capability_object(const Capability& c) {
  const ORVCodecProfile& p = c.profile;
  std::string out = "{";
  out += "\"gpuId\":" + json_string(c.gpu_id);
  out += ",\"gpu\":" + json_string(c.gpu);
  out += ",\"backend\":" + json_string(c.backend);
  out += ",\"codec\":" + json_string(codec_name(c.codec));
  out += ",\"operation\":" + json_string(operation_name(c.operation));
  out += ",\"support\":" + json_string(support_text(c));
  out += ",\"reason\":" + json_string(c.reason);
  out += ",\"hardware\":" + flag(c.hardware);
  out += ",\"validated\":" + std::to_string(c.validated);
  out += ",\"width\":" + std::to_string(p.width);
  out += ",\"height\":" + std::to_string(p.height);
  out += ",\"fps\":" + std::to_string(p.fps);
  out += ",\"bitDepth\":" + std::to_string(p.bit_depth);
  out += ",\"bitrate\":" + std::to_string(p.bitrate);
  out += ",\"lowLatency\":" + flag(p.low_latency);
  out += ",\"hdr\":" + flag(p.hdr);
  out += ",\"chroma444\":" + flag(p.chroma444);
  out += "}";
  return out;
}

// One proven match settles the codec at once. Without one, a single undecided match is enough for
// Unknown, so an unsupported and an unproven entry together give Unknown, while two unsupported
// ones give Unsupported.
std::string_view encoder_support(const Matrix& native, ORVVideoCodec codec, const ORVCodecProfile& requested) {
  bool matched = false;
  bool undecided = false;
  for (const Capability& c : native) {
    if (c.codec != codec || c.operation != ORVCodecOperationEncode || !same_profile(c.profile, requested)) continue;
    matched = true;
    if (!valid_probe_profile(c) || c.support == support_unsupported) continue;
    if (proven(c)) return "Supported";
    undecided = true;
  }
  // No entry for the codec and profile means that nothing was learned, which is Unknown too.
  return !matched || undecided ? "Unknown" : "Unsupported";
}

}  // namespace

std::string matrix_json(const Matrix& matrix) {
  std::string out = "[";
  for (const Capability& c : matrix) {
    // The opening bracket is one character, so a longer text already holds an object and needs a
    // comma. An empty matrix gives [].
    if (out.size() > 1) out += ",";
    out += capability_object(c);
  }
  return out + "]";
}

std::string encoder_json(const Matrix& native, const ORVCodecProfile& requested) {
  std::string out = "[";
  for (const ORVVideoCodec codec : {ORVVideoCodecH264, ORVVideoCodecHEVC, ORVVideoCodecAV1}) {
    const std::string_view support = encoder_support(native, codec, requested);
    // Three states: null keeps an undecided codec apart from one known to be unavailable.
    const std::string available = support == "Supported" ? "true" : support == "Unsupported" ? "false" : "null";
    if (out.size() > 1) out += ",";
    out += "{\"codec\":" + json_string(codec_name(codec)) + ",\"available\":" + available +
           ",\"support\":" + json_string(support) + ",\"maxWidth\":0,\"maxHeight\":0}";
  }
  return out + "]";
}

// Builds each prefix and codec pair and compares whole names: nvh264enc matches, but nvh264dec or
// a name with a further suffix does not.
bool gstreamer_encoder(std::string_view name) {
  for (const std::string_view prefix : {"nvautogpu", "nv", "qsv", "va"}) {
    for (const std::string_view word : {"h264", "h265", "av1"}) {
      std::string candidate{prefix};
      candidate += word;
      candidate += "enc";
      if (name == candidate) return true;
    }
  }
  return false;
}

nlohmann::json report(const Matrix& native, const Matrix& rtp, const std::vector<std::string>& rate_control,
                      const ORVCodecProfile& requested) {
  nlohmann::json document = nlohmann::json::object();
  document["probeComplete"] = true;
  document["videoCodecMatrix"] = nlohmann::json::parse(matrix_json(native));
  document["rtpH264High"] = true;
  document["rtpH264Matrix"] = nlohmann::json::parse(matrix_json(rtp));
  document["rtpRateControl"] = rate_control;
  document["encoders"] = nlohmann::json::parse(encoder_json(native, requested));
  return document;
}

}  // namespace orv::video
