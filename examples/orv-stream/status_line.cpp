#include "status_line.h"

#include <cstdio>
#include <utility>

namespace orv::stream {
namespace {

using nlohmann::json;

double number_at(const json& object, const json::json_pointer& where) {
  if (!object.contains(where)) return 0;
  const auto& value = object.at(where);
  return value.is_number() ? value.get<double>() : 0;
}

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

void StatusLine::stats(const json& event) {
  std::lock_guard lock(mutex_);
  latest_ = event;
}

std::string StatusLine::line(const std::optional<PlayerScreen::Second>& screen) {
  json now;
  {
    std::lock_guard lock(mutex_);
    now = latest_;
  }
  std::string text = is_host_ ? "host  " : "player  ";
  if (!now.is_object()) return text + "waiting for the first statistics";
  const std::string side = is_host_ ? "/sender" : "/receiver";
  const json::json_pointer video(side + "/video");
  const json::json_pointer sampled(side + "/sampled_us");
  const json::json_pointer frames(side + (is_host_ ? "/video/framesEncoded" : "/video/framesDecoded"));
  const json::json_pointer bytes(is_host_ ? "/bytes_sent" : "/bytes_received");

  text += "route " + now.value("route", std::string("?"));
  const double width = number_at(now, video / "frameWidth"), height = number_at(now, video / "frameHeight");
  text += "  " + (width > 0 ? fixed(width, 0) + "x" + fixed(height, 0) : std::string("-x-"));
  // Rates between the last two distinct reports.
  if (!last_.is_object() || number_at(now, sampled) > number_at(last_, sampled)) {
    previous_ = std::exchange(last_, now);
  }
  const double elapsed_s = previous_.is_object() ? (number_at(now, sampled) - number_at(previous_, sampled)) / 1e6 : 0;
  if (elapsed_s > 0) {
    text += " @ " + fixed((number_at(now, frames) - number_at(previous_, frames)) / elapsed_s, 1) + " fps";
    text += "  " + fixed((number_at(now, bytes) - number_at(previous_, bytes)) * 8 / elapsed_s / 1e6, 2) + " Mbit/s";
  } else {
    text += " @ - fps  - Mbit/s";
  }
  text += "  rtt " + fixed(now.value("rtt_ms", 0.0), 1) + " ms";
  // The repair counts so far: what the Host resent and how many key frames it
  // made; what the Player missed and dropped.
  if (is_host_) {
    text += "  resent " + fixed(number_at(now, video / "retransmittedPacketsSent"), 0) + " packets";
    text += "  key frames " + fixed(number_at(now, video / "keyFramesEncoded"), 0);
    // The rate the bandwidth estimate gives the video now.
    text += "  target " + fixed(number_at(now, video / "targetBitrate") / 1e6, 2) + " Mbit/s";
  } else {
    text += "  packets lost " + fixed(number_at(now, video / "packetsLost"), 0);
    text += "  frames dropped " + fixed(number_at(now, video / "framesDropped"), 0);
  }
  // The requests so far: on the Host those it got, on the Player those it
  // sent (retransmissions, key frames); and how often (and how long in all)
  // the Player's video froze.
  text += "  nack " + fixed(number_at(now, video / "nackCount"), 0) + " pli " +
          fixed(number_at(now, video / "pliCount"), 0) + " fir " + fixed(number_at(now, video / "firCount"), 0);
  if (!is_host_) {
    text += "  freezes " + fixed(number_at(now, video / "freezeCount"), 0) + " (" +
            fixed(number_at(now, video / "totalFreezesDuration") * 1000, 0) + " ms)";
  }
  if (screen && !screen->numbered) text += "  pictures shown " + std::to_string(screen->pictures);
  if (screen && screen->numbered) {
    text += "  glass-to-glass " +
            (screen->glass_median_us >= 0 ? fixed(static_cast<double>(screen->glass_median_us) / 1000, 1) + " ms"
                                          : std::string("n/a"));
    text += "  frames lost " + std::to_string(screen->lost) + "  shown #" + std::to_string(screen->last_number);
  }
  return text;
}

}  // namespace orv::stream
