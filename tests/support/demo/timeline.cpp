/*
 * Turns events and stream messages into single timestamped lines on standard output. event() drops
 * statistics and shortens the rest through summarise(), while message() renders its bytes through
 * printable(). Both end in note(), which stamps the line with the time since construction and
 * prints it under a mutex, so lines from different threads do not mix.
 */
#include "timeline.h"

#include <cstdio>
#include <sstream>
#include <vector>

namespace orv::demo {
namespace {

// The first characters of a digest, enough to tell two apart.
std::string prefix(const nlohmann::json& value) {
  // A value that is not a string is shown as its JSON text; 12 characters or fewer stay whole,
  // without dots.
  const auto text = value.is_string() ? value.get<std::string>() : value.dump();
  return text.size() > 12 ? text.substr(0, 12) + "..." : text;
}

// "udp 10.77.0.1:40123 host" from an ICE candidate line.
std::string candidate_summary(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  // The highest index used below is 7, so a shorter line is reported by its size alone.
  if (words.size() < 8) return "(" + std::to_string(line.size()) + " bytes)";
  return words[2] + " " + words[4] + ":" + words[5] + " " + words[7];
}

std::string printable(const std::string& bytes) {
  for (const unsigned char c : bytes) {
    // A single byte outside printable ASCII, even a newline, replaces the whole text with its
    // size, which keeps each message on one line.
    if (c < 0x20 || c > 0x7e) return std::to_string(bytes.size()) + " bytes";
  }
  return "\"" + bytes + "\"";
}

}  // namespace

std::string summarise(const nlohmann::json& event) {
  // The second argument stands in for a missing key only; a value of an incompatible type makes
  // value() throw. An event name without a branch below is printed alone.
  const auto name = event.value("event", "?");
  std::ostringstream out;
  out << name;
  if (name == "description") {
    out << " " << event.value("type", "?") << ", negotiation epoch " << event.value("negotiation_epoch", -1)
        << ", dtls_sha256 " << prefix(event.value("dtls_sha256", "")) << ", sdp "
        << event.value("sdp", "").size() << " bytes";
  } else if (name == "candidate") {
    out << " mid " << event.value("mid", "?") << ": " << candidate_summary(event.value("candidate", ""));
  } else if (name == "stream_open" || name == "stream_closed") {
    out << " " << event.value("kind", "?") << " " << event.value("id", "?");
    // The direction is left out when the event does not carry this key.
    if (event.contains("incoming")) out << (event["incoming"].get<bool>() ? " (opened by the other side)" : " (own)");
  } else if (name == "bound") {
    out << " binding " << prefix(event.value("binding_digest", "")) << ", media negotiation epoch "
        << event.value("media_negotiation_epoch", -1);
  } else if (name == "media_ready") {
    out << ": media epoch " << event.value("media_epoch", -1) << ", transport epoch "
        << event.value("transport_epoch", -1) << ", binding " << prefix(event.value("binding_digest", ""));
  } else if (name == "ready") {
    out << ": route " << event.value("route", "?") << ", local dtls_sha256 "
        << prefix(event.value("local_dtls_sha256", "")) << ", remote " << prefix(event.value("remote_dtls_sha256", ""));
  } else if (name == "route") {
    out << " " << event.value("route", "?");
  } else if (name == "closed" || name == "media_ended") {
    out << " " << event.value("reason", "?");
  }
  return out.str();
}

Timeline::Timeline() : start_(std::chrono::steady_clock::now()) {}

void Timeline::note(const std::string& side, const std::string& text) {
  // Read before the lock is taken, so the stamp marks the call and not the printing; lines that
  // waited can appear slightly out of time order.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  std::lock_guard lock(mutex_);
  std::printf("%7lld ms  %-6s  %s\n", static_cast<long long>(ms), side.c_str(), text.c_str());
  // Flushed while the lock is still held, so each line is visible at once even when output goes to
  // a pipe or file.
  std::fflush(stdout);
}

void Timeline::event(const std::string& side, const nlohmann::json& event) {
  // The statistics event comes every second: it would bury the happenings.
  if (event.value("event", "") == "stats") return;
  note(side, summarise(event));
}

void Timeline::message(const std::string& side, const std::string& id, const std::string& bytes) {
  note(side, "message on " + id + ": " + printable(bytes));
}

}  // namespace orv::demo
