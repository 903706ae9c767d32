// The command line of orv-stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_session.h"
#include "rendezvous.h"

namespace orv::stream {

struct Options {
  enum class Mode { host, player, help } mode = Mode::help;
  Endpoint endpoint;                 // host: --listen; player: --connect
  std::string grant;                 // --grant FILE: over the signaling service instead of a rendezvous
  StreamShape shape;                 // host: --size, --fps, --bitrate, --codec
  bool codec_auto = true;            // host: --codec auto (the default): codec and encoder from the codec probe
  bool stamp = false;                // host: --stamp, frame numbers stamped into the grabbed screen
  double left_hz = 1000, right_hz = 500;  // host: --tone
  std::string sound;                 // host: --sound FILE, played in a loop instead of the tone
  std::string display;               // host: --display :N, the X11 screen grabbed instead of the pattern
  bool view_only = false;            // host: --view-only, the Player's input refused
  std::uint32_t seconds = 0;         // --seconds: stream this long once media is ready; 0 until stopped
  std::uint32_t wait_seconds = 30;   // --wait: for the other side and for media
  bool wait_chosen = false;          // --wait given (a --serve Host then also bounds its wait for each Player)
  std::string code;                  // player: --code, the Host's pairing code
  bool serve = false;                // host: --serve, one Player after another
  std::string snapshots;             // player: --snapshots DIR (none: no snapshots)
  std::uint32_t every = 5;           // player: --every N seconds
  std::string wav;                   // player: --wav PATH, a new file (none: no recording)
  bool wav_chosen = false;           // player: --wav given: the sound goes to the file, not the speakers
  std::string pictures;              // player: --pictures PATH, one line per shown picture at the end
  // player: --window or --no-window; unset: a window when $DISPLAY is set.
  std::optional<bool> window;
  bool fullscreen = false;           // player: --fullscreen, the window starts full screen
};

// Parses argv; nothing (and `problem` set) when it is malformed.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& problem);
// The --help text.
std::string usage();

}  // namespace orv::stream
