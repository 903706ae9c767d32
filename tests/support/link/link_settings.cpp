/*
 * Reads and writes the small text language of link settings, such as "delay=20ms loss=3%".
 * parse_settings splits the text into words and hands each key and value to apply, which converts
 * the value through scaled and stores it in a copy of the base settings. describe goes the other
 * way and names only what differs from the defaults.
 */
#include "link_settings.h"

#include <charconv>
#include <cmath>
#include <sstream>
#include <vector>

namespace orv::link {
namespace {

// The views point into `text`, so they may be used only while its characters live.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> list;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    const auto end = text.find_first_of(" \t\r\n", start);
    list.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return list;
}

// A number followed by a unit among `units` (each with its factor); a bare
// number takes `bare`.
std::optional<double> scaled(std::string_view text, std::initializer_list<std::pair<std::string_view, double>> units,
                             double bare) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", so these are refused here along with negative
  // numbers.
  if (error != std::errc() || !std::isfinite(value) || value < 0) return std::nullopt;
  // All that follows the number must be one unit exactly: "20ms" gives 20 and "ms", while "20msx"
  // matches nothing and fails.
  const std::string_view unit(end, text.data() + text.size() - end);
  if (unit.empty()) return value * bare;
  for (const auto& [name, factor] : units) {
    if (unit == name) return value * factor;
  }
  return std::nullopt;
}

std::optional<std::chrono::microseconds> duration(std::string_view text) {
  // A bare number is in milliseconds: "20" and "20ms" both give 20000 us.
  const auto us = scaled(text, {{"us", 1}, {"ms", 1e3}, {"s", 1e6}}, 1e3);
  if (!us) return std::nullopt;
  return std::chrono::microseconds(std::llround(*us));
}

std::optional<double> ratio(std::string_view text) {
  const auto value = scaled(text, {{"%", 0.01}}, 1);
  // "3%" and "0.03" are the same ratio; a bare "3" is above 1 and refused.
  if (!value || *value > 1) return std::nullopt;
  return value;
}

std::string percent(double value) {
  std::ostringstream out;
  out << value * 100 << '%';
  return out.str();
}

std::string milliseconds(std::chrono::microseconds value) {
  std::ostringstream out;
  out << static_cast<double>(value.count()) / 1000 << "ms";
  return out.str();
}

// Stores one setting in `s`. False for an unknown key or a bad value, and `s` is then unchanged.
bool apply(std::string_view key, std::string_view value, DirectionSettings& s) {
  if (key == "delay" || key == "jitter" || key == "reorder-delay") {
    const auto d = duration(value);
    if (!d) return false;
    (key == "delay" ? s.delay : key == "jitter" ? s.jitter : s.reorder_delay) = *d;
    return true;
  }
  if (key == "jitter-shape") {
    if (value != "uniform" && value != "normal") return false;
    s.jitter_shape = value == "uniform" ? JitterShape::uniform : JitterShape::normal;
    return true;
  }
  if (key == "loss" || key == "reorder" || key == "burst-enter" || key == "burst-leave" || key == "burst-loss") {
    const auto r = ratio(value);
    if (!r) return false;
    (key == "loss"          ? s.loss
     : key == "reorder"     ? s.reorder
     : key == "burst-enter" ? s.burst_enter
     : key == "burst-leave" ? s.burst_leave
                            : s.burst_loss) = *r;
    return true;
  }
  if (key == "burst") {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return false;
    const auto r = ratio(value.substr(0, slash));
    const auto length = scaled(value.substr(slash + 1), {}, 1);
    // For "5%/4" the ratio is 0.05 and the length 4. A length below 1 would make the chance of
    // leaving exceed 1, and a ratio of 1 would divide by zero in set_burst_loss.
    if (!r || !length || *length < 1 || *r >= 1) return false;
    set_burst_loss(s, *r, *length);
    return true;
  }
  if (key == "rate") {
    // Rates use decimal factors but queue sizes binary ones: "8mbit" is 8,000,000 bit/s, "64kb" is
    // 65,536 bytes.
    const auto bps = scaled(value, {{"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}}, 1);
    if (!bps) return false;
    s.rate_bps = static_cast<std::uint64_t>(std::llround(*bps));
    return true;
  }
  if (key == "queue") {
    const auto bytes = scaled(value, {{"b", 1}, {"kb", 1024}, {"mb", 1024 * 1024}}, 1);
    if (!bytes || *bytes < 1) return false;
    s.queue_bytes = static_cast<std::size_t>(std::llround(*bytes));
    return true;
  }
  return false;
}

}  // namespace

void set_burst_loss(DirectionSettings& settings, double ratio, double mean_length) {
  // The bad state lasts `mean_length` packets on average and holds `ratio`
  // of the packets in the long run: enter / (enter + leave) = ratio.
  settings.burst_leave = 1 / mean_length;
  // For a ratio of 0.05 and a length of 4, leave is 0.25 and enter 0.25 * 0.05 / 0.95, about
  // 0.0132.
  settings.burst_enter = ratio <= 0 ? 0 : settings.burst_leave * ratio / (1 - ratio);
  // Each packet in the bad state is lost, which makes the share of time spent there the loss ratio
  // itself.
  settings.burst_loss = 1;
}

std::optional<DirectionSettings> parse_settings(std::string_view text, const DirectionSettings& base,
                                                std::string& problem) {
  // Words change this copy from left to right, so a later word wins over an earlier one, and a
  // failure hands back nothing half applied.
  DirectionSettings settings = base;
  for (const auto word : words(text)) {
    if (word == "clean") {
      // Drops the base and the words before it: "loss=3% clean delay=20ms" leaves only the delay.
      settings = DirectionSettings{};
      continue;
    }
    const auto equals = word.find('=');
    if (equals == std::string_view::npos || !apply(word.substr(0, equals), word.substr(equals + 1), settings)) {
      problem = "cannot read the link setting \"" + std::string(word) + "\"";
      return std::nullopt;
    }
  }
  return settings;
}

// The text can be read back by parse_settings, but should go over default settings, since values
// equal to the defaults are left out.
std::string describe(const DirectionSettings& s) {
  const DirectionSettings none;
  std::ostringstream out;
  if (s.delay != none.delay) out << " delay=" << milliseconds(s.delay);
  if (s.jitter != none.jitter) {
    out << " jitter=" << milliseconds(s.jitter)
        << " jitter-shape=" << (s.jitter_shape == JitterShape::uniform ? "uniform" : "normal");
  }
  if (s.loss != none.loss) out << " loss=" << percent(s.loss);
  // The three burst values go together, chosen by burst_enter alone. Enter and leave are written
  // as plain ratios, which ratio() reads as well as percentages.
  if (s.burst_enter != none.burst_enter) {
    out << " burst-enter=" << s.burst_enter << " burst-leave=" << s.burst_leave << " burst-loss=" << percent(s.burst_loss);
  }
  if (s.reorder != none.reorder) out << " reorder=" << percent(s.reorder) << " reorder-delay=" << milliseconds(s.reorder_delay);
  if (s.rate_bps != none.rate_bps) out << " rate=" << s.rate_bps << "bit queue=" << s.queue_bytes << "b";
  const auto text = out.str();
  // Each piece begins with a space, so the first character is cut off.
  return text.empty() ? "clean" : text.substr(1);
}

}  // namespace orv::link
