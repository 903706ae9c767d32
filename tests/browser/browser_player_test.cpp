// The browser Player in headless Chromium against an orv-stream Host through
// the development signaling service (see browser_stage.h). What is checked
// is read without the page's help: frames decoded from Chromium's own
// statistics, the Host's stamped frame numbers from the pixels of a canvas
// the test draws from the <video> element, and the input packets from the
// Host's output after DevTools dispatched real mouse and key events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "browser_stage.h"
#include "page_picture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orv::test::BrowserStage;

struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "orv-browser-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Chromium's own count of decoded video frames (inbound-rtp statistics).
constexpr const char* frames_decoded = R"js((async () => {
  if (!window.orvPlayer || !orvPlayer.pc) return -1;
  for (const entry of (await orvPlayer.pc.getStats()).values()) {
    if (entry.type === "inbound-rtp" && entry.kind === "video") return entry.framesDecoded || 0;
  }
  return -1;
})())js";

// Chromium's counts of received audio: samples and their total energy.
constexpr const char* audio_received = R"js((async () => {
  for (const entry of (await orvPlayer.pc.getStats()).values()) {
    if (entry.type === "inbound-rtp" && entry.kind === "audio") {
      return { samples: entry.totalSamplesReceived || 0, energy: entry.totalAudioEnergy || 0 };
    }
  }
  return null;
})())js";

// One input packet as the Host printed it, decoded by the page's published
// layout (little-endian: u32 sequence, u8 marker, u8 event, u16 flags,
// i32 x, i32 y, i32 detail, i32 detail2, f64 time).
struct Packet {
  std::uint32_t sequence = 0;
  int marker = 0, event = 0;
  std::int32_t x = 0, y = 0, detail = 0;
};

std::vector<Packet> host_input(const std::string& output) {
  std::vector<Packet> packets;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("host: input ", 0) != 0) continue;
    const auto hex = line.substr(line.rfind(' ') + 1);
    if (hex.size() < 64) continue;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    const auto i32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | bytes[at + k];
      return static_cast<std::int32_t>(v);
    };
    packets.push_back({static_cast<std::uint32_t>(i32(0)), bytes[4], bytes[5], i32(8), i32(12), i32(16)});
  }
  return packets;
}

constexpr std::uint32_t fps = 30;

TEST(BrowserPlayer, PlaysTheHostsPicturesAndSendsThePagesInput) {
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  BrowserStage stage(folder.path);
  // The picture fills the 1280x720 viewport at twice its size: no letterbox.
  orv::test::StageShape shape;
  shape.width = 640;
  shape.height = 360;
  shape.fps = fps;
  shape.host_seconds = 25;
  ASSERT_TRUE(stage.start(shape)) << stage.diagnostics();
  ASSERT_TRUE(stage.wait_until("window.orvPlayer && orvPlayer.stats && orvPlayer.stats.framesDecoded > 0", 45s))
      << stage.diagnostics();

  // Frames keep being decoded: about 60 in two seconds at 30 fps.
  const auto before = stage.evaluate(frames_decoded);
  std::this_thread::sleep_for(2s);
  const auto after = stage.evaluate(frames_decoded);
  ASSERT_TRUE(before && after && before->is_number() && after->is_number()) << stage.diagnostics();
  EXPECT_GT(before->get<int>(), 0);
  EXPECT_GE(after->get<int>() - before->get<int>(), static_cast<int>(fps)) << stage.diagnostics();

  // The Host's tone arrives: more than a second of samples, not silence.
  const auto audio = stage.evaluate(audio_received);
  ASSERT_TRUE(audio && audio->is_object()) << stage.diagnostics();
  EXPECT_GT(audio->value("samples", 0.0), 48000.0) << audio->dump();
  EXPECT_GT(audio->value("energy", 0.0), 0.01) << audio->dump();

  // The picture shown carries the Host's frame numbers, rising with time.
  const auto picture = orv::test::page_picture(stage);
  ASSERT_TRUE(picture) << stage.diagnostics();
  EXPECT_EQ(picture->width(), shape.width);
  EXPECT_EQ(picture->height(), shape.height);
  const auto first = orv::test::read_number(*picture);
  ASSERT_TRUE(first.has_value()) << "the page's picture carries no readable frame number";
  std::this_thread::sleep_for(1s);
  const auto second = orv::test::page_frame_number(stage);
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(*second, *first + fps / 2);
  EXPECT_LE(*second, *first + 3 * fps);

  // Real input events on the page: a move, a left click and a key, at
  // viewport (300, 200), which is picture pixel (150, 100).
  for (const auto& [type, button] : std::vector<std::pair<std::string, std::string>>{
           {"mouseMoved", "none"}, {"mousePressed", "left"}, {"mouseReleased", "left"}}) {
    ASSERT_TRUE(stage.page_call("Input.dispatchMouseEvent",
                                {{"type", type}, {"x", 300}, {"y", 200}, {"button", button}, {"clickCount", 1}}))
        << stage.diagnostics();
  }
  for (const auto* type : {"keyDown", "keyUp"}) {
    ASSERT_TRUE(stage.page_call("Input.dispatchKeyEvent",
                                {{"type", type}, {"key", "a"}, {"code", "KeyA"}, {"windowsVirtualKeyCode", 65}}))
        << stage.diagnostics();
  }
  std::vector<Packet> packets;
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    packets = host_input(stage.host().output());
    if (packets.size() >= 5) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(packets.size(), 5u) << stage.diagnostics();
  struct Expected {
    int marker, event;
    std::int32_t x, y, detail;
  };
  const std::vector<Expected> expected = {
      {3, 1, 150, 100, 0},   // move, unordered stream
      {5, 2, 150, 100, 0},   // left button pressed, ordered stream
      {5, 3, 150, 100, 0},   // released
      {5, 5, 0, 0, 65},      // key "a" pressed
      {5, 6, 0, 0, 65},      // released
  };
  for (const auto& e : expected) {
    const bool seen = std::any_of(packets.begin(), packets.end(), [&](const Packet& p) {
      return p.marker == e.marker && p.event == e.event && p.x == e.x && p.y == e.y && p.detail == e.detail;
    });
    EXPECT_TRUE(seen) << "no packet with marker " << e.marker << ", event " << e.event << " at " << e.x << "," << e.y
                      << "\n" << stage.host().output();
  }
  // Sequence numbers are the page's, counting from 1 without repeats.
  std::vector<std::uint32_t> sequences;
  for (const auto& p : packets) sequences.push_back(p.sequence);
  std::sort(sequences.begin(), sequences.end());
  EXPECT_EQ(std::adjacent_find(sequences.begin(), sequences.end()), sequences.end());
  EXPECT_GE(sequences.front(), 1u);

  // When the Player leaves, the Host ends its session and exits cleanly.
  ASSERT_TRUE(stage.evaluate("orvPlayer.leave().then(() => true)")) << stage.diagnostics();
  const auto host_status = stage.host().finish(20s);
  ASSERT_TRUE(host_status.has_value()) << "the Host kept running after the Player left\n" << stage.host().output();
  EXPECT_EQ(*host_status, 0) << stage.host().output();
}

}  // namespace
