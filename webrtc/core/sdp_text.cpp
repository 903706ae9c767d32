/*
 * Reads and filters SDP as plain lines rather than parsing it into a model. The fingerprint and
 * ufrag readers share one line splitter, while the candidate filter walks the text itself to keep
 * its line endings. Rejected input is reported through fail, and the code after each check relies
 * on that call not returning.
 */
#include "sdp_text.h"

#include <optional>
#include <string_view>
#include <vector>

#include "failure.h"

namespace orv::internet::webrtc {
namespace {

// The lines of an SDP text, split at line feeds, each without a trailing CR.
std::vector<std::string_view> lines(std::string_view sdp) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    auto line = sdp.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    sdp.remove_prefix(end + 1);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string fingerprint(const std::string& sdp) {
  constexpr std::string_view prefix = "a=fingerprint:";
  constexpr std::string_view sha256 = "a=fingerprint:sha-256 ";
  std::optional<std::string> found;
  for (const auto line : lines(sdp)) {
    if (!line.starts_with(prefix)) continue;
    if (!line.starts_with(sha256)) fail("RTC_FINGERPRINT_ALGORITHM");
    const auto value = line.substr(sha256.size());
    // 32 bytes as two digits each, plus 31 colons between them, make 64 + 31 = 95 characters.
    if (value.size() != 95) fail("RTC_FINGERPRINT");
    std::string digits;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Colons sit at positions 2, 5, 8 and so on; the other positions must hold hex digits.
      if (i % 3 == 2) {
        if (value[i] != ':') fail("RTC_FINGERPRINT");
        continue;
      }
      const int nibble = hex_value(value[i]);
      if (nibble < 0) fail("RTC_FINGERPRINT");
      // Writing lower case here lets the comparison below accept "AB" and "ab" as the same
      // fingerprint.
      digits.push_back("0123456789abcdef"[nibble]);
    }
    if (found && *found != digits) fail("RTC_FINGERPRINT");
    found = std::move(digits);
  }
  if (!found) fail("RTC_FINGERPRINT");
  return *found;
}

std::string local_trickle_sdp(const std::string& sdp) {
  if (sdp.empty() || sdp.size() > 131072 || sdp.find('\0') != std::string::npos) fail("RTC_LOCAL_SDP");
  std::string out;
  out.reserve(sdp.size());
  std::string_view rest = sdp;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // A trailing CR stays in the line, so kept lines come out byte for byte.
    const auto line = rest.substr(0, end);
    if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) {
      out.append(line);
      // A last line without a line feed stays without one.
      if (end != std::string_view::npos) out.push_back('\n');
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::map<std::string, std::string> ufrags_by_mid(const std::string& sdp) {
  struct Section {
    std::string mid;
    std::optional<std::string> ufrag;
  };
  std::optional<std::string> session_ufrag;
  std::vector<Section> sections;
  for (const auto line : lines(sdp)) {
    if (line.starts_with("m=")) {
      sections.emplace_back();
    } else if (line.starts_with("a=ice-ufrag:")) {
      std::string ufrag(line.substr(12));
      // Before the first "m=" line the fragment belongs to the session; afterwards it belongs to
      // the section opened last.
      if (sections.empty()) {
        session_ufrag = std::move(ufrag);
      } else {
        sections.back().ufrag = std::move(ufrag);
      }
    } else if (line.starts_with("a=mid:") && !sections.empty()) {
      sections.back().mid = std::string(line.substr(6));
    }
  }
  std::map<std::string, std::string> out;
  for (auto& section : sections) {
    // Resolved only after all lines are read, so the order of mid and ufrag within a section does
    // not matter. Sections without a mid have no key and are left out.
    if (section.mid.empty()) continue;
    if (section.ufrag) {
      out[section.mid] = *section.ufrag;
    } else if (session_ufrag) {
      out[section.mid] = *session_ufrag;
    }
  }
  return out;
}

bool has_media_section(const std::string& sdp) {
  return sdp.find("m=audio ") != std::string::npos || sdp.find("m=video ") != std::string::npos;
}

}  // namespace orv::internet::webrtc
