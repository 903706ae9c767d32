/*
 * Turns the command line into an Options record or one sentence saying what is wrong with it.
 * parse_options() takes the role from the first word, walks the remaining words once while storing
 * checked values, and only then tests which options go together, so their order on the line does
 * not matter for those tests. Numbers go through whole() and addresses through endpoint_problem().
 * The first problem found ends the parse, and a repeated option overwrites its earlier value.
 */
#include "options.h"

#include <arpa/inet.h>

#include "pairing_code.h"
#include "video_codec.h"

namespace orv::stream {
namespace {

// Reads a plain decimal number within inclusive bounds.
std::optional<std::uint32_t> whole(const std::string& text, std::uint32_t low, std::uint32_t high) {
  // Nine digits at most, so the largest value, 999999999, fits 32 bits and stoul() cannot
  // overflow. The digit test also refuses the signs and leading blanks that stoul() would accept:
  // "30" passes, "+30" and " 30" do not.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(std::stoul(text));
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Why `text` cannot name this side of a rendezvous, in words a person can act
// on; "" when it can.
std::string endpoint_problem(const std::string& name, const std::string& text) {
  // Without a colon the whole text counts as the address, so a bare host name still gets the
  // message about host names rather than the one about form.
  const auto colon = text.rfind(':');
  const auto address = colon == std::string::npos ? text : text.substr(0, colon);
  // Zeroed because an empty address skips inet_pton(), and the loopback test below reads this
  // value regardless.
  in_addr ip{};
  // Only text with a character other than digits and dots is taken for a host name. "myhost:47800"
  // stops here, while a mistyped number such as "192.168.1:47800" goes on to the parse below.
  if (!address.empty() && ::inet_pton(AF_INET, address.c_str(), &ip) != 1 &&
      address.find_first_not_of("0123456789.") != std::string::npos) {
    return name + " takes an IPv4 address, not a host name: " + address +
           " (give the address of the machine's network interface, e.g. 192.168.1.10:47800)";
  }
  // Endpoint::parse() has the last word on the form. parse_options() dereferences a second parse
  // of the same text and relies on this test having passed.
  if (!Endpoint::parse(text)) return "bad value for " + name + ": " + text + " (ADDRESS:PORT, e.g. 192.168.1.10:47800)";
  if ((ntohl(ip.s_addr) >> 24) == 127) {
    return name + " " + text + " is a loopback address, which WebRTC does not use: give the address of a real "
           "network interface";
  }
  return "";
}

}  // namespace

// The ranges and defaults in this text are written by hand. They repeat the bounds in
// parse_options() and the initial values in Options, so a change there needs one here too.
std::string usage() {
  return "Usage:\n"
         "  orv-stream host --listen ADDRESS:PORT [--serve] [--size WxH] [--fps N] [--bitrate MBIT]\n"
         "                  [--codec auto|h264|h265|av1] [--display :N [--stamp]] [--tone LEFT_HZ,RIGHT_HZ | --sound FILE]\n"
         "                  [--view-only] [--seconds N] [--wait N]\n"
         "  orv-stream player --connect ADDRESS:PORT --code CODE [--window | --no-window] [--fullscreen] [--snapshots DIR]\n"
         "                    [--every N] [--wav PATH] [--seconds N] [--wait N]\n"
         "  orv-stream host --grant FILE [--display :N [--stamp]] [--tone LEFT_HZ,RIGHT_HZ | --sound FILE] [--view-only]\n"
         "                  [--seconds N] [--wait N]\n"
         "  orv-stream player --grant FILE [--window | --no-window] [--fullscreen] [--snapshots DIR] [--every N] [--wav PATH]\n"
         "                    [--seconds N] [--wait N]\n"
         "\n"
         "A Host streams a synthetic desktop (a moving pattern with the time of day and a frame counter) or an\n"
         "X11 screen, encoded with GStreamer (x264enc, x265enc or av1enc), and a stereo tone or a sound file\n"
         "(Opus) to one Player over a local WebRTC session of liborv_webrtc. The Player decodes the pictures\n"
         "(avdec_h264, avdec_h265 or libde265dec, dav1ddec or av1dec), shows them in a window, writes a PNG\n"
         "snapshot of the latest one every N seconds into a folder when asked, plays the sound (PulseAudio or\n"
         "ALSA) or writes it to a new WAV file, and sends the window's mouse and keyboard input to the Host,\n"
         "which makes it on the grabbed X11 screen or prints it beside the synthetic desktop.\n"
         "\n"
         "Rendezvous: the Host listens on a plain TCP socket at ADDRESS:PORT and prints a one-time pairing code\n"
         "(eight digits) with its address; the Player connects and gives that code (--code). The Host tells a\n"
         "connection nothing before its code matched; a wrong code closes that connection, and the third wrong\n"
         "code ends the Host. Then the two exchange the session identifiers, descriptions, ICE candidates and\n"
         "the binding as one JSON object per line, unencrypted, for a local network only. The Host ends after one\n"
         "session unless --serve is given. The session is confined to the two addresses of that connection, so\n"
         "use a real interface address (WebRTC ignores loopback; host names are not looked up).\n"
         "\n"
         "Signaling: with --grant, both sides meet through the signaling service that liborv-signaling was built\n"
         "for (its URL and CA are build settings, ORV_SIGNALING_URL and ORV_SIGNALING_CA_FILE), over a verified\n"
         "TLS WebSocket, as an internet session. FILE is this side's grant from the development service\n"
         "(examples/signaling-dev: GET /sessions/NAME/host or /player, valid about two minutes); the grant fixes\n"
         "the picture size, frame rate, bit rate and video codec (so --size, --fps, --bitrate and --codec are\n"
         "refused beside it), and both sides complete its binding with the two DTLS digests of the\n"
         "connection. The stream itself is the same as over the rendezvous, but for glass-to-glass time.\n"
         "\n"
         "Options:\n"
         "  --listen ADDRESS:PORT   Host: IPv4 address and port to accept the Player on\n"
         "  --connect ADDRESS:PORT  Player: the Host's address and port\n"
         "  --code CODE             Player: the pairing code the Host printed\n"
         "  --serve                 Host: after a session, print a new code and take the next Player (without\n"
         "                          --wait, waiting for each Player until interrupted)\n"
         "  --grant FILE            this side's session grant: meet through the signaling service\n"
         "  --size WxH              Host: picture size, even, 160x144 to 1920x1080 (default 1280x720)\n"
         "  --fps N                 Host: frame rate, 24..60 (default 30)\n"
         "  --bitrate MBIT          Host: video bit rate in Mbit/s, 3..100 (default 8)\n"
         "  --codec auto|h264|h265|av1\n"
         "                          Host: video codec (h264: H.264 High; h265 and av1: Main). auto (the\n"
         "                          default): the first of H.264, H.265 and AV1 with an encoder that\n"
         "                          orv-codec-probe (beside orv-stream, else on PATH) reports Supported for\n"
         "                          the session's size, frame rate and bit rate, hardware first; without the\n"
         "                          probe, H.264 in software. A named codec uses its software encoder. A\n"
         "                          missing encoder is reported at start, before any Player connects\n"
         "  --display :N            Host: grab this X11 screen (ximagesrc, scaled to --size) instead of the\n"
         "                          synthetic desktop. The Player's pointer, buttons, wheel and keys are made\n"
         "                          on that display (XTest), and whatever it holds is let go when the\n"
         "                          session ends\n"
         "  --stamp                 Host: with --display, stamp the frame number into the grabbed screen's\n"
         "                          top-left corner (a measurement aid that covers part of the screen); the\n"
         "                          synthetic desktop is always stamped\n"
         "  --view-only             Host: refuse the Player's input (it opens no input streams)\n"
         "  --tone LEFT,RIGHT       Host: tone frequencies in Hz (default 1000,500)\n"
         "  --sound FILE            Host: play FILE (anything GStreamer decodes) in a loop instead of the tone\n"
         "  --seconds N             stream N seconds once media is ready, then end (default 0: until\n"
         "                          interrupted or the other side ends)\n"
         "  --wait N                seconds to wait for the other side and for media (default 30)\n"
         "  --snapshots DIR         Player: write PNG snapshots into this existing folder, at most 100, never\n"
         "                          over an existing file (default: none)\n"
         "  --every N               Player: seconds between snapshots (default 5)\n"
         "  --window, --no-window   Player: show the pictures in a window and send its mouse and keyboard\n"
         "                          input (default: a window when DISPLAY is set; over a grant, the input\n"
         "                          only when the grant holds the input scope)\n"
         "  --fullscreen            Player: start the window full screen (F11 switches in and out)\n"
         "  --wav PATH              Player: write the sound to this new WAV file instead of playing it (an\n"
         "                          existing file is refused; at most 30 minutes are written; without --wav:\n"
         "                          played through PulseAudio or ALSA, or not at all when neither works)\n"
         "  --pictures PATH         Player: at the end, write one line per shown picture to the new file PATH\n"
         "                          (an existing file is refused): its frame number (0 when it carries none),\n"
         "                          when it was shown (us, monotonic clock) and its glass-to-glass time (us;\n"
         "                          -1 when not measured)\n"
         "  --help                  this text\n"
         "\n"
         "Once a second each side prints a status line: route, picture size and frame rate, bit rate, round\n"
         "trip; the Player adds the pictures shown (every decoded picture is shown and may be snapshotted), and,\n"
         "when the Host stamps its pictures (the synthetic desktop, or --stamp; the Host's hello says so),\n"
         "glass-to-glass time (when both run on one machine, so share a clock) and frames lost (gaps in the\n"
         "frame numbers read back from the decoded pixels), and input packets sent with their round trip (the\n"
         "Host returns each one).\n"
         "Interrupting (Ctrl-C, SIGTERM) ends either side at once in every phase, saying \"stopped by the user\".\n"
         "Exit status: 0 done (also when interrupted once streaming); 1 failure (the Player: no decoded picture\n"
         "arrived); 2 bad command line; 130 stopped by the user before streaming.\n";
}

// Expects the arguments without the program name, so that args[0] is the role. Failure is told by
// the empty result; `problem` then holds the sentence to print.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& problem) {
  Options options;
  // Options starts in help mode, so an empty command line asks for the help text and is not an
  // error.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") return options;
  if (args[0] == "host") {
    options.mode = Options::Mode::host;
  } else if (args[0] == "player") {
    options.mode = Options::Mode::player;
  } else {
    problem = "the first word must be host or player";
    return std::nullopt;
  }
  // Decides which names the loop below recognizes; an option of the other role matches no branch
  // there.
  const bool host = options.mode == Options::Mode::host;
  // Records that an address was given, since the endpoint member alone is not consulted for that.
  bool have_endpoint = false;
  std::string shape_option;  // a host option that a grant fixes
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto& name = args[i];
    // Help wins over whatever follows it, but a mistake earlier on the line has already returned.
    // As the value of another option, as in "--sound --help", the word is plain text and never
    // gets here.
    if (name == "--help" || name == "-h") {
      options.mode = Options::Mode::help;
      return options;
    }
    if (!host && (name == "--window" || name == "--no-window")) {
      // Either spelling fills the optional, which keeps an explicit choice apart from the unset
      // default that depends on DISPLAY. The later of the two wins.
      options.window = name == "--window";
      continue;
    }
    if (host && name == "--serve") {
      options.serve = true;
      continue;
    }
    if (host && name == "--view-only") {
      options.view_only = true;
      continue;
    }
    if (host && name == "--stamp") {
      options.stamp = true;
      continue;
    }
    if (!host && name == "--fullscreen") {
      options.fullscreen = true;
      continue;
    }
    // Options without a value have to be handled above this point. One added below would swallow
    // the next word, or fail when it comes last.
    if (i + 1 >= args.size()) {
      problem = name + " needs a value";
      return std::nullopt;
    }
    // Steps past the value so that the loop does not read it as an option. A value may itself
    // start with dashes: "--wav --every" names a file "--every".
    const auto& value = args[++i];
    // Sets the message and yields nullopt, so that `return bad()` does both in one statement. It
    // captures by reference the name and value of the current round.
    const auto bad = [&] {
      problem = "bad value for " + name + ": " + value;
      return std::nullopt;
    };
    if ((host && name == "--listen") || (!host && name == "--connect")) {
      // A good address assigns "" here, so no message is left behind on success.
      problem = endpoint_problem(name, value);
      if (!problem.empty()) return std::nullopt;
      options.endpoint = *Endpoint::parse(value);
      have_endpoint = true;
    } else if (name == "--grant") {
      // An empty name is refused because an empty `grant` means further down that the option was
      // not given.
      if (value.empty()) return bad();
      options.grant = value;
    } else if (host && name == "--size") {
      // Remembered so that the check after the loop can name the option when a grant is also
      // present.
      shape_option = name;
      // "1280x720" splits at index 4 into 1280 and 720. The separator is a lower-case x only, and
      // "1280x720x2" fails because whole() refuses "720x2".
      const auto x = value.find('x');
      if (x == std::string::npos) return bad();
      const auto w = whole(value.substr(0, x), 160, 1920), h = whole(value.substr(x + 1), 144, 1080);
      // Both sizes must be even: media() declares 4:2:0 chroma, which has half the samples in each
      // direction. So 1280x720 passes and 1281x720 does not.
      if (!w || !h || *w % 2 || *h % 2) return bad();
      options.shape.width = *w;
      options.shape.height = *h;
    } else if (host && name == "--fps") {
      shape_option = name;
      const auto fps = whole(value, 24, 60);
      if (!fps) return bad();
      options.shape.fps = *fps;
    } else if (host && name == "--bitrate") {
      shape_option = name;
      const auto mbit = whole(value, 3, 100);
      if (!mbit) return bad();
      options.shape.bitrate_mbps = *mbit;
    } else if (host && name == "--codec") {
      shape_option = name;
      const auto codec = codec_of_option(value);
      // The option's spelling is not the media record's: codec_of_option() translates it, and
      // "auto" is the one other word let through.
      if (!codec && value != "auto") return bad();
      // An empty codec can only mean "auto" by now. The shape's codec is then left as it was, and
      // codec_auto marks it as still to be chosen.
      options.codec_auto = !codec;
      if (codec) options.shape.codec = *codec;
    } else if (host && name == "--display") {
      // Needs a colon and 2 to 64 characters: ":0" and "localhost:10.0" pass, "0" does not. Blanks
      // and "!" are refused; "!" is what links elements in a GStreamer pipeline description.
      if (value.size() < 2 || value.size() > 64 || value.find_first_of(" \t\n!") != std::string::npos ||
          value.find(':') == std::string::npos) {
        return bad();
      }
      options.display = value;
    } else if (host && name == "--sound") {
      if (value.empty()) return bad();
      options.sound = value;
    } else if (host && name == "--tone") {
      const auto comma = value.find(',');
      if (comma == std::string::npos) return bad();
      // Each side is checked by itself from 0 to 20000, so "1000,500" gives left 1000 and right
      // 500. A third number fails, since the second part would then contain a comma.
      const auto left = whole(value.substr(0, comma), 0, 20000), right = whole(value.substr(comma + 1), 0, 20000);
      if (!left || !right) return bad();
      options.left_hz = *left;
      options.right_hz = *right;
    } else if (name == "--seconds") {
      // Zero is allowed and means no time limit; the upper bound is one day.
      const auto seconds = whole(value, 0, 86400);
      if (!seconds) return bad();
      options.seconds = *seconds;
    } else if (name == "--wait") {
      // Starts at 1, unlike --seconds, because zero has no special meaning here.
      const auto seconds = whole(value, 1, 3600);
      if (!seconds) return bad();
      options.wait_seconds = *seconds;
      // Tells "--wait 30" from the default of 30, a difference that matters to a Host with
      // --serve.
      options.wait_chosen = true;
    } else if (!host && name == "--code") {
      // Has its own message instead of bad(), to say where the code comes from.
      if (!pairing_code_form(value)) {
        problem = "bad value for --code: " + value + " (the eight digits the Host printed)";
        return std::nullopt;
      }
      options.code = value;
    } else if (!host && name == "--snapshots") {
      // An empty path is refused since an empty member stands for "no snapshots"; --wav and
      // --pictures follow the same rule.
      if (value.empty()) return bad();
      options.snapshots = value;
    } else if (!host && name == "--every") {
      // The lower bound of 1 keeps the interval between snapshots from being zero.
      const auto every = whole(value, 1, 3600);
      if (!every) return bad();
      options.every = *every;
    } else if (!host && name == "--wav") {
      if (value.empty()) return bad();
      options.wav = value;
      options.wav_chosen = true;
    } else if (!host && name == "--pictures") {
      if (value.empty()) return bad();
      options.pictures = value;
    } else {
      // Also reached by an option of the other role: "player --fps 30" reports "unknown option for
      // player: --fps".
      problem = "unknown option for " + args[0] + ": " + name;
      return std::nullopt;
    }
  }
  // From here on the two ways of meeting are kept apart. A grant excludes an address, the picture
  // options, the pairing code and --serve.
  if (!options.grant.empty()) {
    if (have_endpoint) {
      problem = std::string(host ? "--listen" : "--connect") + " and --grant exclude each other";
      return std::nullopt;
    }
    // Names the last picture option given: with "--size 1280x720 --fps 30" the message speaks of
    // --fps.
    if (!shape_option.empty()) {
      problem = shape_option + " is fixed by the grant";
      return std::nullopt;
    }
    if (!options.code.empty() || options.serve) {
      // The role alone picks the right name, because the loop sets `serve` only for a Host and
      // `code` only for a Player.
      problem = std::string(host ? "--serve" : "--code") + " belongs to the rendezvous, not to --grant";
      return std::nullopt;
    }
    // Returns before the checks below, which would demand an address and a pairing code that a
    // grant does without.
    return options;
  }
  if (!have_endpoint) {
    problem = host ? "host needs --listen ADDRESS:PORT or --grant FILE"
                   : "player needs --connect ADDRESS:PORT or --grant FILE";
    return std::nullopt;
  }
  // Tested after the address, so a Player missing both hears about --connect first.
  if (!host && options.code.empty()) {
    problem = "player needs --code CODE: the pairing code the Host printed";
    return std::nullopt;
  }
  return options;
}

}  // namespace orv::stream
