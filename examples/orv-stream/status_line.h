// The status line printed once a second: the route, the picture size and
// frame rate, the bit rate from the engine's latest "stats" event, and on the
// Player glass-to-glass time and frames lost when the Host stamps its
// pictures, else the count of pictures shown.
//
// Threads: `stats` runs on the peer thread, `line` on the main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "player_screen.h"

namespace orv::stream {

class StatusLine {
 public:
  explicit StatusLine(bool is_host) : is_host_(is_host) {}

  // Keeps the latest "stats" event.
  void stats(const nlohmann::json& event);
  // One line from the latest statistics (and, on the Player, the screen's
  // second); rates are over the time between the last two reports used.
  std::string line(const std::optional<PlayerScreen::Second>& screen);

 private:
  const bool is_host_;
  std::mutex mutex_;
  nlohmann::json latest_;  // guarded by mutex_
  // Main thread: the last two distinct reports seen.
  nlohmann::json previous_, last_;
};

}  // namespace orv::stream
