/*
 * Turns a pair program's command line into link settings in two stages. parse_row_options only
 * stores the setting texts, and row_link later parses them through settings_over, layering one
 * direction over the shared settings. Each stage returns nothing on failure, so the caller can
 * stop at once.
 */
#include "link_row_options.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orv::link {

std::optional<RowOptions> parse_row_options(int argc, char** argv) {
  RowOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    // Each option takes a value, so a last word on its own is refused whatever its name.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (name == "--both") {
      options.both = value;
    } else if (name == "--host-to-player") {
      options.host_to_player = value;
    } else if (name == "--change") {
      options.change = value;
    } else if (name == "--change-at") {
      options.change_at = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      options.seconds = std::atoi(value.c_str());
    } else if (name == "--pictures") {
      options.pictures = value;
    } else if (name == "--seed") {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::optional<DirectionSettings> settings_over(const std::string& text, const DirectionSettings& base,
                                               const char* who) {
  if (text.empty()) return base;
  std::string problem;
  auto parsed = parse_settings(text, base, problem);
  // The reason is printed here, so row_link can simply return nothing.
  if (!parsed) std::printf("%s: bad link settings \"%s\": %s\n", who, text.c_str(), problem.c_str());
  return parsed;
}

std::optional<LinkSettings> row_link(const RowOptions& options, const char* who) {
  const auto both = settings_over(options.both, {}, who);
  if (!both) return std::nullopt;
  auto settings = LinkSettings::both(*both);
  // With both "delay=20ms loss=1%" and host_to_player "loss=3%", the Host-to-Player direction gets
  // 20 ms and 3 %, the other keeps 20 ms and 1 %.
  const auto forward = settings_over(options.host_to_player, settings.host_to_player, who);
  if (!forward) return std::nullopt;
  settings.host_to_player = *forward;
  return settings;
}

}  // namespace orv::link
