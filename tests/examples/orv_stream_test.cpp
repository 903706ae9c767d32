// orv-stream as a person runs it: a Host process and a Player process, each in
// its own network namespace made by the test and joined by a veth pair, meeting
// on the Host's TCP rendezvous. What the Player leaves behind is read back
// without the tool's help: the pixels of its PNG snapshot, decoded with
// libpng, must carry a readable frame number, and the samples of its WAV file
// the Host's tone at its two frequencies. Windows and screens live on Xvfb
// displays of the test's own, read with Xlib and driven with xdotool.
#include <png.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "namespace_process.h"
#include "played_tone.h"
#include "printed_pairing_code.h"
#include "snapshots.h"
#include "split_network.h"
#include "test_pictures.h"
#include "virtual_display.h"
#include "x_programs.h"
#include "x_screen.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::SplitNetwork;
using orv::test::VirtualDisplay;
using orv::test::Rgb;
using orv::test::grab_window;
using orv::test::paint_root;
using orv::test::read_png;
using orv::test::read_png_rgb;
using orv::test::luma_picture;

// A folder of the test's own, removed with it.
struct TemporaryFolder : orv::test::ScratchFolder {
  TemporaryFolder() : ScratchFolder("orv-stream-test") {}
};

using orv::test::environment_for;
using orv::test::Ran;
using orv::test::run_program;

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), ORV_STREAM_PROGRAM);
  return args;
}

// orv-stream started inside one side's namespace, its output kept in a file;
// killed and reaped if still running when destroyed. With `display` it runs on
// that X display, without it with no DISPLAY at all.
class StreamProcess : public orv::test::NamespaceProcess {
 public:
  StreamProcess(const SplitNetwork& network, bool host_side, std::vector<std::string> args, fs::path log,
                const std::string& display = {})
      : NamespaceProcess(network, host_side, with_program(std::move(args)), std::move(log),
                         environment_for(display)) {}
};

// The snapshots a Player left in `folder`, each with the number read back from
// its pixels (nothing when unreadable).
std::vector<std::pair<fs::path, std::optional<std::uint32_t>>> snapshots_in(const fs::path& folder) {
  std::vector<std::pair<fs::path, std::optional<std::uint32_t>>> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".png") continue;
    const auto picture = read_png(entry.path());
    found.emplace_back(entry.path(), picture ? orv::test::read_number(*picture) : std::nullopt);
  }
  return found;
}

// Whether `needle` appears in the shared objects process `pid` has mapped.
bool maps_library(pid_t pid, const std::string& needle) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Waits up to `limit` for `done`, asking every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The samples of a 16-bit stereo 48 kHz PCM WAV file; nothing when it is not one.
std::optional<std::vector<std::int16_t>> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8; };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF" || std::string(bytes.data() + 8, 4) != "WAVE" ||
      std::string(bytes.data() + 12, 4) != "fmt " || u16(20) != 1 || u16(22) != 2 || u32(24) != 48000 ||
      u16(34) != 16 || std::string(bytes.data() + 36, 4) != "data" || u32(40) > bytes.size() - 44) {
    return std::nullopt;
  }
  std::vector<std::int16_t> samples(u32(40) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

// xdotool with `words` on the X display `display`.
Ran xdotool_on(const std::string& display, std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/xdotool");
  return run_program(std::move(words), display);
}

// The Player's window on `display` once it exists (asking for up to `limit`);
// 0 when none came.
unsigned long player_window_on(const std::string& display, std::chrono::milliseconds limit) {
  unsigned long window = 0;
  eventually(
      [&] {
        const auto found = xdotool_on(display, {"search", "--name", "ORV Stream Player"});
        if (found.ok && !found.output.empty()) window = std::stoul(found.output);
        return window != 0;
      },
      limit);
  return window;
}

// Whether `text` holds `part` anywhere.
bool contains_line(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr std::uint32_t fps = 30;
constexpr std::uint32_t host_seconds = 4;

TEST(OrvStream, PlayerDecodesTheHostsPicturesAndPlaysItsTone) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string rendezvous = std::string(SplitNetwork::host_address) + ":47811";
  const auto wav = folder.path / "played.wav";

  StreamProcess host(network, true,
           {"host", "--listen", rendezvous, "--size", "640x360", "--fps", std::to_string(fps), "--bitrate", "3",
            "--tone", "1000,500", "--seconds", std::to_string(host_seconds), "--wait", "20"},
           folder.path / "host.log");
  const auto code = orv::test::pairing_code_of(host);
  StreamProcess player(network, false,
             {"player", "--connect", rendezvous, "--code", code, "--no-window", "--snapshots", folder.path.string(), "--every", "1",
              "--wav", wav.string(), "--seconds", "30", "--wait", "20"},
             folder.path / "player.log");
  const auto player_status = player.finish(60s);
  const auto host_status = host.finish(10s);
  SCOPED_TRACE("host:\n" + host.output() + "\nplayer:\n" + player.output());
  ASSERT_TRUE(player_status.has_value()) << "the Player did not end within 60 s";
  ASSERT_TRUE(host_status.has_value()) << "the Host did not end after the Player";
  EXPECT_EQ(*host_status, 0);
  EXPECT_EQ(*player_status, 0);

  // Every snapshot carries the number its picture was drawn with; the stream
  // ran for seconds, so the last is well past the first second and no later
  // than the Host could have drawn.
  orv::test::expect_numbered_snapshots(folder.path, 640, 360, fps, host_seconds);

  // Every 100 ms of the last two seconds of played sound is the tone: 1 kHz
  // left, 500 Hz right.
  const auto sound = read_wav(wav);
  ASSERT_TRUE(sound.has_value()) << wav << " is not a 16-bit stereo 48 kHz WAV file";
  ASSERT_GE(sound->size() / 2, 2 * 48000u) << "less than two seconds of sound were played";
  const std::span<const std::int16_t> last(sound->data() + sound->size() - 2 * 2 * 48000, 2 * 2 * 48000);
  for (const auto& [channel, hz] : {std::pair{0, 1000.0}, std::pair{1, 500.0}}) {
    const auto judged = orv::test::tone_windows(last, channel, hz);
    EXPECT_TRUE(judged.all_hold()) << orv::test::describe(judged, channel, hz);
  }
}

// Each side waits a bounded time for the other and then fails, leaving no
// snapshot behind.
TEST(OrvStream, ASideAloneFailsWithinItsWait) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  const std::string rendezvous = std::string(SplitNetwork::host_address) + ":47812";
  struct Case {
    const char* name;
    bool host_side;
    std::vector<std::string> args;
  };
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::vector<Case> cases = {
      {"host without a Player", true, {"host", "--listen", rendezvous, "--wait", "2"}},
      {"player without a Host", false,
       {"player", "--connect", rendezvous, "--code", "12345678", "--no-window", "--wait", "2", "--snapshots", folder.path.string(), "--wav",
        (folder.path / "played.wav").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    StreamProcess run(network, c.host_side, c.args, folder.path / "alone.log");
    const auto status = run.finish(15s);
    ASSERT_TRUE(status.has_value()) << "still running after 15 s";
    EXPECT_EQ(*status, 1) << run.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(run.output().find("FAILED"), std::string::npos) << run.output();
  }
  for (const auto& entry : fs::directory_iterator(folder.path)) EXPECT_NE(entry.path().extension(), ".png");
}

// --codec picks the Host's encoder (seen by the GStreamer plugin the Host
// process loads for it, and no other encoder's) and the Player decodes what it
// negotiated.
TEST(OrvStream, EachCodecIsEncodedByItsEncoderAndDecoded) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  struct Case {
    const char* codec;
    const char* library;  // the encoder's plugin, mapped into the Host process once the element is made
  };
  const std::vector<Case> cases = {{"h264", "/libgstx264.so"}, {"h265", "/libgstx265.so"}, {"av1", "/libgstaom.so"}};
  int port = 47820;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string rendezvous = std::string(SplitNetwork::host_address) + ":" + std::to_string(port++);
    StreamProcess host(network, true,
                       {"host", "--listen", rendezvous, "--codec", c.codec, "--size", "320x180", "--fps", "30",
                        "--bitrate", "3", "--seconds", "3", "--wait", "20"},
                       folder.path / "host.log");
    const auto code = orv::test::pairing_code_of(host);
    StreamProcess player(network, false,
                         {"player", "--connect", rendezvous, "--code", code, "--no-window", "--snapshots", folder.path.string(),
                          "--every", "1", "--wav", (folder.path / "played.wav").string(), "--seconds", "30", "--wait",
                          "20"},
                         folder.path / "player.log");
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (!host.finish(0ms) && std::chrono::steady_clock::now() < end) {
      for (const auto& other : cases) {
        if (std::find(seen.begin(), seen.end(), other.library) == seen.end() && maps_library(host.pid(), other.library)) {
          seen.push_back(other.library);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    const auto host_status = host.finish(10s);
    const auto player_status = player.finish(20s);
    SCOPED_TRACE("host:\n" + host.output() + "\nplayer:\n" + player.output());
    ASSERT_TRUE(host_status.has_value() && player_status.has_value()) << "a side did not end";
    EXPECT_EQ(*host_status, 0);
    EXPECT_EQ(*player_status, 0);
    EXPECT_EQ(seen, std::vector<std::string>{c.library});
    std::uint32_t highest = 0;
    for (const auto& [path, number] : snapshots_in(folder.path)) {
      ASSERT_TRUE(number.has_value()) << path << " carries no readable frame number";
      highest = std::max(highest, *number);
    }
    EXPECT_GE(highest, 30u) << "no picture from after the first second was decoded";
  }
}

// The Host's environment for a GStreamer of the test's own: a fresh registry
// in `folder`, the probe's stand-in hardware elements `stand_ins` beside the
// machine's plugins (or, with `no_plugins`, no plugins at all), and the built
// orv-codec-probe first on PATH.
std::vector<std::string> codec_environment(const fs::path& folder, const std::string& stand_ins, bool no_plugins) {
  std::vector<std::string> variables;
  for (auto& variable : environment_for("")) {
    if (!variable.starts_with("GST_") && !variable.starts_with("PATH=") && !variable.starts_with("ORV_FAKE_")) {
      variables.push_back(variable);
    }
  }
  const char* path = std::getenv("PATH");
  variables.push_back(std::string("PATH=") + ORV_CODEC_PROBE_DIR + ":" + (path ? path : "/usr/bin:/bin"));
  variables.push_back("GST_REGISTRY_1_0=" + (folder / "registry.bin").string());
  if (no_plugins) {
    fs::create_directories(folder / "no-plugins");
    variables.push_back("GST_PLUGIN_SYSTEM_PATH_1_0=" + (folder / "no-plugins").string());
  } else {
    variables.push_back(std::string("GST_PLUGIN_PATH_1_0=") + ORV_FAKE_PLUGIN_DIR);
    variables.push_back("ORV_FAKE_HARDWARE=" + stand_ins);
  }
  return variables;
}

// --codec auto (the default) takes the encoder orv-codec-probe reports, the
// hardware one first: with the probe's stand-in hardware H.264 encoder
// installed, the Host runs that element (its plugin mapped into the Host
// process) and the Player decodes its pictures; --codec h264 still forces
// the software encoder.
TEST(OrvStream, TheCodecProbesReportChoosesTheEncoder) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  struct Case {
    std::vector<std::string> codec;  // the Host's codec option, none for the default
    const char* element;
    const char* library;  // the element's plugin
    int port;
  };
  const std::vector<Case> cases = {{{}, "vah264enc", "/libgstorvfakehwa.so", 47834},
                                   {{"--codec", "h264"}, "x264enc", "/libgstx264.so", 47835}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string rendezvous = std::string(SplitNetwork::host_address) + ":" + std::to_string(c.port);
    std::vector<std::string> args{"host", "--listen", rendezvous, "--size", "320x180", "--fps", "30",
                                  "--bitrate", "3", "--seconds", "3", "--wait", "20"};
    args.insert(args.end(), c.codec.begin(), c.codec.end());
    orv::test::NamespaceProcess host(network, true, with_program(args), folder.path / "host.log",
                                     codec_environment(folder.path, "vah264enc", false));
    // The probe runs every element it finds live first (long in sanitized builds).
    const auto code = orv::test::pairing_code_of(host, 90s);
    EXPECT_TRUE(contains_line(host.output(), std::string("video encoder ") + c.element + " (H.264 High)"))
        << host.output();
    StreamProcess player(network, false,
                         {"player", "--connect", rendezvous, "--code", code, "--no-window", "--snapshots",
                          folder.path.string(), "--every", "1", "--wav", (folder.path / "played.wav").string(),
                          "--seconds", "30", "--wait", "20"},
                         folder.path / "player.log");
    bool mapped = false;
    const auto end = std::chrono::steady_clock::now() + 40s;
    while (!host.finish(0ms) && std::chrono::steady_clock::now() < end) {
      mapped = mapped || maps_library(host.pid(), c.library);
      std::this_thread::sleep_for(50ms);
    }
    const auto host_status = host.finish(10s);
    const auto player_status = player.finish(20s);
    SCOPED_TRACE("host:\n" + host.output() + "\nplayer:\n" + player.output());
    ASSERT_TRUE(host_status.has_value() && player_status.has_value()) << "a side did not end";
    EXPECT_EQ(*host_status, 0);
    EXPECT_EQ(*player_status, 0);
    EXPECT_TRUE(mapped) << c.library << " was never loaded by the Host";
    std::uint32_t highest = 0;
    for (const auto& [path, number] : snapshots_in(folder.path)) {
      ASSERT_TRUE(number.has_value()) << path << " carries no readable frame number";
      highest = std::max(highest, *number);
    }
    EXPECT_GE(highest, 30u) << "no picture from after the first second was decoded";
  }
}

// A Host whose encoder cannot run says so at start and ends, before it
// prints a pairing code (so before any Player can connect): here a GStreamer
// without any plugin, for the default and for a named codec.
TEST(OrvStream, AMissingEncoderIsReportedAtStart) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  for (const auto& codec : {std::vector<std::string>{}, std::vector<std::string>{"--codec", "h265"}}) {
    SCOPED_TRACE(codec.empty() ? "auto" : codec[1]);
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    std::vector<std::string> args{"host", "--listen", std::string(SplitNetwork::host_address) + ":47836", "--wait",
                                  "20"};
    args.insert(args.end(), codec.begin(), codec.end());
    orv::test::NamespaceProcess host(network, true, with_program(args), folder.path / "host.log",
                                     codec_environment(folder.path, "", true));
    const auto status = host.finish(15s);
    ASSERT_TRUE(status.has_value()) << "the Host still waits\n" << host.output();
    EXPECT_EQ(*status, 1) << host.output();
    EXPECT_TRUE(contains_line(host.output(), "orv-stream host: FAILED: no video encoder starts")) << host.output();
    // The default says the probe found no encoder; a named codec names its element.
    EXPECT_TRUE(contains_line(host.output(), codec.empty() ? "marks no encode element Supported for h264"
                                                           : "x265enc is not installed"))
        << host.output();
    EXPECT_FALSE(contains_line(host.output(), "pairing code")) << host.output();
  }
}

// --display grabs an X11 screen (painted one colour by the test) instead of the
// synthetic desktop, and --sound plays a one-second file in a loop instead of
// the tone: the Player's snapshots show the colour, its sound the file's pitch
// seconds after the file's end. The grabbed screen carries the frame number
// stamp only with --stamp: without it the colour reaches into the corner the
// stamp would cover, no snapshot carries a number, and the Player, told so by
// the Host, reports no frames lost; with it every snapshot is numbered.
TEST(OrvStream, HostGrabsAnX11ScreenAndLoopsASoundFile) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  VirtualDisplay screen("640x360x24");
  ASSERT_TRUE(paint_root(screen.name(), 200, 40, 40));
  struct Case {
    bool stamp;
    int port;
  };
  for (const Case c : {Case{false, 47830}, Case{true, 47832}}) {
    SCOPED_TRACE(c.stamp ? "--stamp" : "no --stamp");
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const auto sound = folder.path / "pitch.wav";
    // One second of 700 Hz, mono at 44.1 kHz: the Host converts it.
    ASSERT_TRUE(run_program({"/usr/bin/gst-launch-1.0", "-q", "audiotestsrc", "wave=sine", "freq=700", "volume=0.5",
                             "samplesperbuffer=441", "num-buffers=100", "!", "audio/x-raw,rate=44100,channels=1", "!",
                             "wavenc", "!", "filesink", "location=" + sound.string()},
                            screen.name())
                    .ok);
    const std::string rendezvous = std::string(SplitNetwork::host_address) + ":" + std::to_string(c.port);
    const auto wav = folder.path / "played.wav";
    std::vector<std::string> host_args{"host", "--listen", rendezvous, "--display", screen.name(), "--sound",
                                       sound.string(), "--size", "320x180", "--fps", "30", "--bitrate", "3",
                                       "--seconds", "4", "--wait", "20"};
    if (c.stamp) host_args.push_back("--stamp");
    StreamProcess host(network, true, host_args, folder.path / "host.log");
    const auto code = orv::test::pairing_code_of(host);
    StreamProcess player(network, false,
                         {"player", "--connect", rendezvous, "--code", code, "--no-window", "--snapshots",
                          folder.path.string(), "--every", "1", "--wav", wav.string(), "--seconds", "30", "--wait",
                          "20"},
                         folder.path / "player.log");
    const auto player_status = player.finish(60s);
    const auto host_status = host.finish(10s);
    SCOPED_TRACE("host:\n" + host.output() + "\nplayer:\n" + player.output());
    ASSERT_TRUE(player_status.has_value() && host_status.has_value()) << "a side did not end";
    EXPECT_EQ(*host_status, 0);
    EXPECT_EQ(*player_status, 0);

    const auto snapshots = snapshots_in(folder.path);
    EXPECT_GE(snapshots.size(), 2u);
    // Right of the stamp's corner and away from the pointer in the middle;
    // without the stamp also inside its corner.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> points{{250, 40}, {300, 160}, {40, 170}};
    if (!c.stamp) points.insert(points.end(), {{40, 40}, {100, 100}});
    for (const auto& [path, number] : snapshots) {
      EXPECT_EQ(number.has_value(), c.stamp) << path;
      const auto rgb = read_png_rgb(path);
      ASSERT_EQ(rgb.width, 320u);
      for (const auto& [x, y] : points) {
        const auto* p = rgb.at(x, y);
        EXPECT_NEAR(p[0], 200, 24) << path << " at " << x << "," << y;
        EXPECT_NEAR(p[1], 40, 24) << path << " at " << x << "," << y;
        EXPECT_NEAR(p[2], 40, 24) << path << " at " << x << "," << y;
      }
    }
    EXPECT_EQ(std::regex_search(player.output(), std::regex("frames lost [0-9]")), c.stamp);
    const auto played = read_wav(wav);
    ASSERT_TRUE(played.has_value()) << wav << " is not a 16-bit stereo 48 kHz WAV file";
    ASSERT_GE(played->size() / 2, 3 * 48000u) << "less than three seconds of sound were played";
    const std::span<const std::int16_t> last(played->data() + played->size() - 2 * 2 * 48000, 2 * 2 * 48000);
    for (const int channel : {0, 1}) {
      const auto judged = orv::test::tone_windows(last, channel, 700);
      EXPECT_TRUE(judged.all_hold()) << orv::test::describe(judged, channel, 700);
    }
  }
}

// The Player's window on a display of the test's own shows the decoded
// pictures (their numbers read from the window's pixels, advancing), and
// xdotool's clicks, wheel and keys in it reach the Host as input packets at
// the picture's coordinates, computed here from the window's geometry: at the
// picture's own size and after the window is squeezed to half its width.
TEST(OrvStream, PlayerWindowShowsThePicturesAndSendsInput) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  VirtualDisplay display("1280x1024x24");
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string rendezvous = std::string(SplitNetwork::host_address) + ":47831";
  StreamProcess host(network, true,
                     {"host", "--listen", rendezvous, "--size", "640x360", "--fps", "30", "--bitrate", "3",
                      "--seconds", "60", "--wait", "20"},
                     folder.path / "host.log");
  const auto code = orv::test::pairing_code_of(host);
  StreamProcess player(network, false,
                       {"player", "--connect", rendezvous, "--code", code, "--window", "--snapshots", folder.path.string(), "--every",
                        "5", "--wav", (folder.path / "played.wav").string(), "--seconds", "30", "--wait", "20"},
                       folder.path / "player.log", display.name());
  SCOPED_TRACE(std::string("see the logs in the failure output"));
  const auto logs = [&] { return "host:\n" + host.output() + "\nplayer:\n" + player.output(); };
  const auto xdotool = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "/usr/bin/xdotool");
    return run_program(words, display.name());
  };

  unsigned long window = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto found = xdotool({"search", "--name", "ORV Stream Player"});
        if (found.ok && !found.output.empty()) window = std::stoul(found.output);
        return window != 0;
      },
      30s))
      << "no Player window\n" << logs();
  // The decoded pictures, numbered, at the picture's own size in the top-left.
  std::optional<std::uint32_t> first;
  ASSERT_TRUE(eventually(
      [&] {
        const auto picture = luma_picture(grab_window(display.name(), window), 640, 360);
        first = picture ? orv::test::read_number(*picture) : std::nullopt;
        return first.has_value();
      },
      20s))
      << "the window never showed a numbered picture\n" << logs();
  std::optional<std::uint32_t> later;
  EXPECT_TRUE(eventually(
      [&] {
        const auto picture = luma_picture(grab_window(display.name(), window), 640, 360);
        later = picture ? orv::test::read_number(*picture) : std::nullopt;
        return later && *later >= *first + 15;
      },
      5s))
      << "the window's picture did not advance from #" << *first << "\n" << logs();

  const auto whole = grab_window(display.name(), window);
  ASSERT_EQ(whole.width, 640u);
  ASSERT_GT(whole.height, 360u);
  const std::uint32_t status_height = whole.height - 360;  // the status line under the picture

  const auto host_shows = [&](const std::string& text) {
    return eventually([&] { return host.output().find(text) != std::string::npos; }, 5s);
  };
  // At the picture's own size, window pixels are picture pixels.
  ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(window), "100", "50", "click", "1"}).ok);
  EXPECT_TRUE(host_shows("button 1 press at 100,50")) << logs();
  EXPECT_TRUE(host_shows("button 1 release at 100,50")) << logs();
  ASSERT_TRUE(xdotool({"key", "a"}).ok);
  EXPECT_TRUE(host_shows("key down 0x61 'a' at 100,50")) << logs();
  EXPECT_TRUE(host_shows("key up 0x61 'a' at 100,50")) << logs();
  ASSERT_TRUE(xdotool({"click", "5"}).ok);
  EXPECT_TRUE(host_shows("wheel 1 at 100,50")) << logs();

  // Squeezed to 320 pixels wide (and tall): the picture is drawn at half size,
  // centred in the space above the status line.
  const std::uint32_t tall = 1000;
  ASSERT_TRUE(xdotool({"windowsize", std::to_string(window), "320", std::to_string(tall)}).ok);
  ASSERT_TRUE(eventually([&] { return grab_window(display.name(), window).width == 320; }, 5s));
  std::this_thread::sleep_for(300ms);  // the new size reaches the drawing
  const std::uint32_t top = (tall - status_height - 180) / 2;
  ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(window), "200", std::to_string(top + 40), "click",
                       "3"})
                  .ok);
  EXPECT_TRUE(host_shows("button 3 press at 400,80")) << logs();
  // A click on the bar above the picture is not the Host's: a later click of
  // the same button in the picture arrives, and on the ordered input stream
  // it is the first of that button the Host took.
  ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(window), "200", std::to_string(top / 2), "click",
                       "2"})
                  .ok);
  ASSERT_TRUE(xdotool({"mousemove", "--window", std::to_string(window), "200", std::to_string(top + 60), "click",
                       "2"})
                  .ok);
  EXPECT_TRUE(host_shows("button 2 release at 400,120")) << logs();
  std::vector<std::string> middle_button;
  std::istringstream lines(host.output());
  for (std::string line; std::getline(lines, line);) {
    if (const auto at = line.find("button 2 "); at != std::string::npos) middle_button.push_back(line.substr(at));
  }
  EXPECT_EQ(middle_button, (std::vector<std::string>{"button 2 press at 400,120", "button 2 release at 400,120"}))
      << logs();
  EXPECT_TRUE(eventually([&] { return player.output().find("round trip") != std::string::npos; }, 5s))
      << "the Player never reported an input round trip\n" << logs();

  host.interrupt();
  const auto host_status = host.finish(10s);
  const auto player_status = player.finish(10s);
  ASSERT_TRUE(host_status.has_value() && player_status.has_value()) << "a side did not end\n" << logs();
  EXPECT_EQ(*host_status, 0) << logs();
  EXPECT_EQ(*player_status, 0) << logs();
}

// --fullscreen: on a bare X server (no window manager) the Player's window
// covers the whole screen with the picture scaled to its width (read back at
// half resolution from the middle band: numbered); F11 in the window leaves
// full screen and enters it again, and never reaches the Host.
TEST(OrvStream, PlayerWindowGoesFullScreen) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  VirtualDisplay display("1280x1024x24");
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string rendezvous = std::string(SplitNetwork::host_address) + ":47833";
  StreamProcess host(network, true,
                     {"host", "--listen", rendezvous, "--size", "640x360", "--fps", "30", "--bitrate", "3",
                      "--seconds", "60", "--wait", "20"},
                     folder.path / "host.log");
  const auto code = orv::test::pairing_code_of(host);
  StreamProcess player(network, false,
                       {"player", "--connect", rendezvous, "--code", code, "--window", "--fullscreen", "--wav",
                        (folder.path / "played.wav").string(), "--seconds", "30", "--wait", "20"},
                       folder.path / "player.log", display.name());
  const auto logs = [&] { return "host:\n" + host.output() + "\nplayer:\n" + player.output(); };
  const auto xdotool = [&](std::vector<std::string> words) { return xdotool_on(display.name(), std::move(words)); };
  const unsigned long window = player_window_on(display.name(), 30s);
  ASSERT_NE(window, 0u) << "no Player window\n" << logs();
  // The picture scaled twice fills the width, centred: rows 152 to 871.
  const auto scaled_number = [&] {
    const auto whole = grab_window(display.name(), window);
    if (whole.width != 1280 || whole.height != 1024) return std::optional<std::uint32_t>();
    Rgb half;
    half.width = 640;
    half.height = 360;
    for (std::uint32_t y = 0; y < 360; ++y) {
      for (std::uint32_t x = 0; x < 640; ++x) {
        const auto* p = whole.at(2 * x, 152 + 2 * y);
        half.pixels.insert(half.pixels.end(), p, p + 3);
      }
    }
    const auto picture = luma_picture(half, 640, 360);
    return picture ? orv::test::read_number(*picture) : std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return scaled_number().has_value(); }, 20s))
      << "the full-screen window never showed the picture at twice its size\n" << logs();

  const auto size_is = [&](bool full) {
    return eventually(
        [&] {
          const auto whole = grab_window(display.name(), window);
          return full ? whole.width == 1280 && whole.height == 1024 : whole.width > 0 && whole.width < 1280;
        },
        5s);
  };
  // Keys go to the window under the pointer (a bare X server).
  const auto key = [&](const char* name) {
    return xdotool({"mousemove", "--window", std::to_string(window), "50", "50"}).ok && xdotool({"key", name}).ok;
  };
  ASSERT_TRUE(key("F11"));
  EXPECT_TRUE(size_is(false)) << "F11 did not leave full screen\n" << logs();
  ASSERT_TRUE(key("F11"));
  EXPECT_TRUE(size_is(true)) << "F11 did not enter full screen again\n" << logs();
  // A key after F11 reaches the Host, F11 itself never.
  ASSERT_TRUE(key("b"));
  EXPECT_TRUE(eventually([&] { return host.output().find("key up 0x62 'b'") != std::string::npos; }, 5s)) << logs();
  EXPECT_EQ(host.output().find("0xffc8"), std::string::npos) << logs();

  host.interrupt();
  const auto host_status = host.finish(10s);
  const auto player_status = player.finish(10s);
  ASSERT_TRUE(host_status.has_value() && player_status.has_value()) << "a side did not end\n" << logs();
  EXPECT_EQ(*host_status, 0) << logs();
  EXPECT_EQ(*player_status, 0) << logs();
}

}  // namespace
