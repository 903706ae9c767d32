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

// Chromium's counts of received audio: samples played out (concealed ones
// among them) and the total energy of what was played.
constexpr const char* audio_received = R"js((async () => {
  for (const entry of (await orvPlayer.pc.getStats()).values()) {
    if (entry.type === "inbound-rtp" && entry.kind === "audio") {
      return { samples: entry.totalSamplesReceived || 0, concealed: entry.concealedSamples || 0,
               energy: entry.totalAudioEnergy || 0 };
    }
  }
  return null;
})())js";

// The Host's lines about the input it took: one per press, release, wheel
// or key ("host: input #N button 1 press at X,Y"), and for pointer motion
// the latest position in its status line ("last motion at X,Y").
std::vector<std::string> host_lines(const std::string& output, const std::string& text, bool at_start) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(text);
    if (at != std::string::npos && (!at_start || at == 0)) found.push_back(line);
  }
  return found;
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

  // The Host's tone keeps arriving: over one second, at least half a second
  // of samples that were received rather than concealed, and the energy of a
  // tone at -8.7 dBFS peak (about 0.14 a second), not of silence.
  const auto heard_before = stage.evaluate(audio_received);
  std::this_thread::sleep_for(1s);
  const auto heard_after = stage.evaluate(audio_received);
  ASSERT_TRUE(heard_before && heard_before->is_object() && heard_after && heard_after->is_object())
      << stage.diagnostics();
  const auto grown = [&](const char* name) {
    return heard_after->value(name, 0.0) - heard_before->value(name, 0.0);
  };
  const double received = grown("samples") - grown("concealed");
  EXPECT_GE(received, 24000.0) << heard_before->dump() << " then " << heard_after->dump();
  EXPECT_GE(grown("energy"), 0.02) << heard_before->dump() << " then " << heard_after->dump();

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
  // The Host decodes them with orv-stream's own packet reader. The
  // sequence numbers are the page's, one per event from 1 (the move is 1).
  const std::vector<std::string> expected = {
      "host: input #2 button 1 press at 150,100",
      "host: input #3 button 1 release at 150,100",
      "host: input #4 key down 0x61 'a' at 150,100",
      "host: input #5 key up 0x61 'a' at 150,100",
  };
  std::vector<std::string> taken;
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    taken = host_lines(stage.host().output(), "host: input ", true);
    if (taken.size() >= expected.size() && !host_lines(stage.host().output(), "last motion at", false).empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(taken, expected) << stage.diagnostics();
  const auto motion = host_lines(stage.host().output(), "last motion at", false);
  ASSERT_FALSE(motion.empty()) << stage.diagnostics();
  EXPECT_NE(motion.back().find("last motion at 150,100"), std::string::npos) << motion.back();
  // Each packet came back from the Host and the page measured its round trip.
  EXPECT_TRUE(stage.wait_until("orvPlayer.input.returned >= 5 && orvPlayer.input.roundTripMs > 0", 5s))
      << stage.diagnostics();

  // When the Player leaves, the Host ends its session and exits cleanly.
  ASSERT_TRUE(stage.evaluate("orvPlayer.leave().then(() => true)")) << stage.diagnostics();
  const auto host_status = stage.host().finish(20s);
  ASSERT_TRUE(host_status.has_value()) << "the Host kept running after the Player left\n" << stage.host().output();
  EXPECT_EQ(*host_status, 0) << stage.host().output();
}

}  // namespace
