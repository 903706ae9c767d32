// The command line shared by the real-links benchmark's pair programs: the
// link of the row (both directions, then the Host-to-Player one over it), an
// optional change of the Host-to-Player direction during the run, the run's
// length, where the shown pictures go, and the emulator's seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link_settings.h"

namespace orv::link {

struct RowOptions {
  std::string both, host_to_player, change, pictures;
  int seconds = 30;
  int change_at = 10;
  std::uint64_t seed = 7;
};

// Nothing for an unknown option or one without its value.
std::optional<RowOptions> parse_row_options(int argc, char** argv);

// The options after the program's name, for its usage line.
inline constexpr const char* row_usage =
    "[--both SETTINGS] [--host-to-player SETTINGS] [--seconds N] [--change-at N --change SETTINGS]\n"
    "       [--pictures PATH] [--seed N]";

// `text` applied over `base` (`base` itself for an empty text); nothing, with
// the reason printed after `who`, when the text is not settings.
std::optional<DirectionSettings> settings_over(const std::string& text, const DirectionSettings& base,
                                               const char* who);

// The row's link: --both in each direction, --host-to-player over it.
std::optional<LinkSettings> row_link(const RowOptions& options, const char* who);

}  // namespace orv::link
