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
#include <tuple>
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


// What the Host took, without the page's sequence numbers: "key down 0x61 'a' at 150,100".
std::vector<std::string> host_inputs(const std::string& output) {
  std::vector<std::string> found;
  for (const auto& line : host_lines(output, "host: input #", true)) {
    const auto space = line.find(' ', std::strlen("host: input #"));
    if (space != std::string::npos) found.push_back(line.substr(space + 1));
  }
  return found;
}

// Waits until the Host took every input of `expected`, in that order (others between them).
bool host_took(BrowserStage& stage, const std::vector<std::string>& expected, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    const auto taken = host_inputs(stage.host().output());
    auto at = taken.begin();
    bool all = true;
    for (const auto& want : expected) {
      at = std::find(at, taken.end(), want);
      if (at == taken.end()) {
        all = false;
        break;
      }
      ++at;
    }
    if (all) return true;
  }
  return false;
}

bool key_event(BrowserStage& stage, const char* type, const char* key, const char* code, int windows_code) {
  return stage.page_call("Input.dispatchKeyEvent",
                         {{"type", type}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", windows_code}})
      .has_value();
}

bool mouse_event(BrowserStage& stage, const char* type, const char* button) {
  return stage.page_call("Input.dispatchMouseEvent",
                         {{"type", type}, {"x", 300}, {"y", 200}, {"button", button}, {"clickCount", 1}})
      .has_value();
}

// A picture of 640x360 filling the 1280x720 viewport: viewport (300, 200) is picture (150, 100).
orv::test::StageShape small_stage(std::uint32_t host_seconds, const std::string& codec = "h264") {
  orv::test::StageShape shape;
  shape.width = 640;
  shape.height = 360;
  shape.fps = fps;
  shape.host_seconds = host_seconds;
  shape.codec = codec;
  return shape;
}

// A session whose codec is not H.264: the page plays it when this Chromium
// lists a decoder of it (its own capability list, asked by the test), and
// otherwise says so on its status and ends the session.
TEST(BrowserPlayer, PlaysTheSessionsCodecOrSaysWhyItCannot) {
  struct Case {
    std::string codec;     // the session's codec parameter
    std::string mime;      // Chromium's name of its decoder
    std::string fmtp;      // the Main profile in Chromium's format line
    std::string name;      // the page's name of it
  };
  for (const Case& c : std::vector<Case>{{"h265", "video/H265", "", "H.265"}, {"av1", "video/AV1", "profile=0", "AV1"}}) {
    SCOPED_TRACE(c.codec);
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    BrowserStage stage(folder.path);
    ASSERT_TRUE(stage.start(small_stage(10, c.codec))) << stage.diagnostics();
    const auto decodable = stage.evaluate("RTCRtpReceiver.getCapabilities('video').codecs.some((c) => c.mimeType === '" +
                                          c.mime + "' && (c.sdpFmtpLine || '').includes('" + c.fmtp + "'))");
    ASSERT_TRUE(decodable && decodable->is_boolean()) << stage.diagnostics();
    ASSERT_TRUE(stage.wait_until("window.orvPlayer && (orvPlayer.closed || (orvPlayer.stats && orvPlayer.stats.framesDecoded > 0))",
                                 40s))
        << stage.diagnostics();
    const auto status = stage.evaluate("document.getElementById('status').textContent");
    ASSERT_TRUE(status && status->is_string());
    if (*decodable) {
      // Chromium decoded pictures of that codec (its own statistics).
      const auto codec = stage.evaluate(R"js((async () => {
        for (const entry of (await orvPlayer.pc.getStats()).values()) {
          if (entry.type === "inbound-rtp" && entry.kind === "video" && entry.framesDecoded > 0) {
            return (await orvPlayer.pc.getStats()).get(entry.codecId)?.mimeType || "";
          }
        }
        return "";
      })())js");
      ASSERT_TRUE(codec && codec->is_string()) << stage.diagnostics();
      EXPECT_EQ(codec->get<std::string>(), c.mime) << stage.diagnostics();
    } else {
      EXPECT_NE(status->get<std::string>().find("closed: this browser cannot decode " + c.name + ", the video codec of this session"),
                std::string::npos)
          << status->get<std::string>() << "\n" << stage.diagnostics();
      // The Host was told and ends.
      EXPECT_TRUE(stage.host().finish(20s).has_value()) << stage.diagnostics();
    }
  }
}

// Keys the browser would take for itself (F5 reloads the page) reach the
// Host while the picture has focus, and the page stays; when the picture
// loses focus, the key and the button still held are released on the Host.
TEST(BrowserPlayer, TakesTheBrowsersKeysAndReleasesWhatIsHeldOnBlur) {
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  BrowserStage stage(folder.path);
  ASSERT_TRUE(stage.start(small_stage(25))) << stage.diagnostics();
  ASSERT_TRUE(stage.wait_until("window.orvPlayer && orvPlayer.stats && orvPlayer.stats.framesDecoded > 0", 45s))
      << stage.diagnostics();
  // A click gives the picture the focus; a mark on the page tells whether it
  // was reloaded, and a listener of the test's own, after the page's, notes
  // whether the browser's default action (a reload, a closed tab) was
  // cancelled (this headless Chromium reloads on no dispatched F5 itself).
  ASSERT_TRUE(mouse_event(stage, "mousePressed", "left") && mouse_event(stage, "mouseReleased", "left"));
  ASSERT_TRUE(stage.evaluate("window.orvMark = 'before the keys'; window.orvKept = [];"
                             "addEventListener('keydown', (e) => orvKept.push(e.key + (e.defaultPrevented ? ' kept' : ' given')));"
                             "true"));
  constexpr int control = 2;  // DevTools' modifier bit of Ctrl
  for (const auto& [type, key, code, windows_code, modifiers] :
       std::vector<std::tuple<std::string, std::string, std::string, int, int>>{{"rawKeyDown", "F5", "F5", 116, 0},
                                                                               {"keyUp", "F5", "F5", 116, 0},
                                                                               {"rawKeyDown", "Control", "ControlLeft", 17, control},
                                                                               {"rawKeyDown", "w", "KeyW", 87, control},
                                                                               {"keyUp", "w", "KeyW", 87, control},
                                                                               {"keyUp", "Control", "ControlLeft", 17, 0}}) {
    ASSERT_TRUE(stage.page_call("Input.dispatchKeyEvent", {{"type", type}, {"key", key}, {"code", code},
                                                           {"windowsVirtualKeyCode", windows_code}, {"modifiers", modifiers}}))
        << stage.diagnostics();
  }
  EXPECT_TRUE(host_took(stage,
                        {"button 1 press at 150,100", "button 1 release at 150,100", "key down 0xffc2 at 150,100",
                         "key up 0xffc2 at 150,100", "key down 0xffe3 at 150,100", "key down 0x77 'w' at 150,100",
                         "key up 0x77 'w' at 150,100", "key up 0xffe3 at 150,100"},
                        10s))
      << stage.diagnostics();
  const auto kept = stage.evaluate("[window.orvMark || 'reloaded', ...(window.orvKept || [])]");
  ASSERT_TRUE(kept.has_value()) << stage.diagnostics();
  EXPECT_EQ(*kept, json::array({"before the keys", "F5 kept", "Control kept", "w kept"})) << stage.diagnostics();

  // Held: the key "a" and the left button; then the picture loses the focus.
  ASSERT_TRUE(key_event(stage, "keyDown", "a", "KeyA", 65) && mouse_event(stage, "mousePressed", "left"));
  ASSERT_TRUE(host_took(stage, {"key down 0x61 'a' at 150,100", "button 1 press at 150,100"}, 10s)) << stage.diagnostics();
  ASSERT_TRUE(stage.evaluate("document.getElementById('picture').blur(); true"));
  EXPECT_TRUE(host_took(stage,
                        {"key down 0x61 'a' at 150,100", "button 1 press at 150,100", "key up 0x61 'a' at 150,100",
                         "button 1 release at 150,100"},
                        10s))
      << stage.diagnostics();
}

// The sequence number of the Host's line "host: input #N <what>", or 0 when none is.
std::uint64_t host_input_number(const std::string& output, const std::string& what) {
  for (const auto& line : host_lines(output, "host: input #", true)) {
    const auto space = line.find(' ', std::strlen("host: input #"));
    if (space != std::string::npos && line.substr(space + 1) == what) {
      return std::stoull(line.substr(std::strlen("host: input #"), space - std::strlen("host: input #")));
    }
  }
  return 0;
}

// A drag that starts in the picture and ends outside it: the picture keeps
// the pointer while the button is held, so the Host takes the press, the
// motions outside (clamped to the picture's edge) and exactly one release;
// after the release the pointer is free again. The picture is made 640x360
// at the top left of the viewport (a page pixel a picture pixel), the page
// around it bare.
TEST(BrowserPlayer, KeepsThePointerDuringADragThatLeavesThePicture) {
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  BrowserStage stage(folder.path);
  ASSERT_TRUE(stage.start(small_stage(25))) << stage.diagnostics();
  ASSERT_TRUE(stage.wait_until("window.orvPlayer && orvPlayer.stats && orvPlayer.stats.framesDecoded > 0", 45s))
      << stage.diagnostics();
  ASSERT_TRUE(stage.evaluate("Object.assign(document.getElementById('picture').style, {width: '640px', height: '360px'});"
                             "true"));
  // What lies under a point outside the picture is the page, not the picture.
  const auto under = stage.evaluate("document.elementFromPoint(900, 600).id || document.elementFromPoint(900, 600).tagName");
  ASSERT_TRUE(under.has_value());
  ASSERT_EQ(*under, "BODY") << stage.diagnostics();

  const auto mouse = [&](const char* type, int x, int y, const char* button, int buttons) {
    return stage.page_call("Input.dispatchMouseEvent", {{"type", type}, {"x", x}, {"y", y}, {"button", button},
                                                        {"buttons", buttons}, {"clickCount", 1}})
        .has_value();
  };
  ASSERT_TRUE(mouse("mouseMoved", 100, 80, "none", 0) && mouse("mousePressed", 100, 80, "left", 1));
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{300, 200}, {700, 300}, {900, 500}, {1000, 600}}) {
    ASSERT_TRUE(mouse("mouseMoved", x, y, "left", 1)) << stage.diagnostics();
  }
  ASSERT_TRUE(mouse("mouseReleased", 1000, 600, "left", 0)) << stage.diagnostics();
  // After the release the picture no longer holds the pointer: a move
  // outside it is not the Host's (were it, the key after it would be
  // reported at 639,100). Once the Host took the key, it took all the drag gave.
  ASSERT_TRUE(mouse("mouseMoved", 700, 100, "none", 0));
  ASSERT_TRUE(key_event(stage, "keyDown", "a", "KeyA", 65) && key_event(stage, "keyUp", "a", "KeyA", 65));
  ASSERT_TRUE(host_took(stage, {"button 1 press at 100,80", "button 1 release at 639,359", "key up 0x61 'a' at 639,359"}, 10s))
      << stage.diagnostics();

  const auto output = stage.host().output();
  const auto taken = host_inputs(output);
  EXPECT_EQ(std::count_if(taken.begin(), taken.end(), [](const std::string& line) { return line.starts_with("button 1 press"); }), 1)
      << output;
  EXPECT_EQ(std::count_if(taken.begin(), taken.end(), [](const std::string& line) { return line.starts_with("button 1 release"); }), 1)
      << output;
  // The four motions of the drag were sent between the press and the release
  // (each takes one of the page's sequence numbers).
  const auto pressed = host_input_number(output, "button 1 press at 100,80");
  const auto released = host_input_number(output, "button 1 release at 639,359");
  ASSERT_GT(pressed, 0u) << output;
  EXPECT_EQ(released, pressed + 5) << output;
  // The Host's status names the last motion: at the picture's corner, where
  // the pointer left it for (1000, 600) of the page.
  std::vector<std::string> motion;
  for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    motion = host_lines(stage.host().output(), "last motion at", false);
    if (!motion.empty() && motion.back().find("last motion at 639,359") != std::string::npos) break;
  }
  ASSERT_FALSE(motion.empty()) << stage.diagnostics();
  EXPECT_NE(motion.back().find("last motion at 639,359"), std::string::npos) << motion.back();
}

// A cut of the path between the peers: the page follows the media recovery
// (media paused, ICE restarted through the signaling connection the page
// makes again after Chromium dropped it on the cut, media resumed) and the
// Host's pictures come back in media epoch 2, their stamped numbers far past
// those before the cut.
TEST(BrowserPlayer, FollowsAMediaRecoveryAfterTheConnectionWasCut) {
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  BrowserStage stage(folder.path);
  ASSERT_TRUE(stage.start(small_stage(60))) << stage.diagnostics();
  ASSERT_TRUE(stage.wait_until("window.orvPlayer && orvPlayer.stats && orvPlayer.stats.framesDecoded > 0", 45s))
      << stage.diagnostics();
  const auto before = orv::test::page_frame_number(stage);
  ASSERT_TRUE(before.has_value()) << stage.diagnostics();

  constexpr auto cut_for = 10s;
  ASSERT_TRUE(stage.network().cut()) << stage.network().problem();
  std::this_thread::sleep_for(cut_for);
  ASSERT_TRUE(stage.network().restore()) << stage.network().problem();

  // Pictures captured after the cut are shown: numbers past those of the
  // cut's whole length, and Chromium keeps decoding.
  const auto past = *before + static_cast<std::uint32_t>(fps * 5);
  std::optional<std::uint32_t> after;
  for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(250ms)) {
    after = orv::test::page_frame_number(stage);
    if (after && *after > past) break;
    const auto closed = stage.evaluate("orvPlayer.closed");
    if (closed && closed->is_string()) break;
  }
  ASSERT_TRUE(after.has_value()) << stage.diagnostics();
  EXPECT_GT(*after, past) << stage.diagnostics();
  const auto decoded = stage.evaluate(frames_decoded);
  std::this_thread::sleep_for(1s);
  const auto decoded_later = stage.evaluate(frames_decoded);
  ASSERT_TRUE(decoded && decoded_later && decoded->is_number() && decoded_later->is_number());
  EXPECT_GE(decoded_later->get<int>() - decoded->get<int>(), static_cast<int>(fps / 2)) << stage.diagnostics();
  const auto epoch = stage.evaluate("[orvPlayer.mediaEpoch, orvPlayer.closed]");
  ASSERT_TRUE(epoch.has_value());
  EXPECT_EQ(*epoch, json::array({2, nullptr})) << stage.diagnostics();
  // Input works again: the page opened new input streams after the recovery.
  ASSERT_TRUE(mouse_event(stage, "mousePressed", "left") && mouse_event(stage, "mouseReleased", "left"));
  EXPECT_TRUE(host_took(stage, {"button 1 press at 150,100", "button 1 release at 150,100"}, 10s)) << stage.diagnostics();
  EXPECT_FALSE(stage.host().finish(0ms).has_value()) << stage.diagnostics();
}

// A Host that joined the room but never answers (held by the test): the page
// says so after its bound and stops.
TEST(BrowserPlayer, SaysSoWhenTheHostNeverAnswers) {
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  BrowserStage stage(folder.path);
  auto shape = small_stage(10);
  shape.silent_host = true;
  ASSERT_TRUE(stage.start(shape)) << stage.diagnostics();
  ASSERT_TRUE(stage.wait_until("window.orvPlayer && orvPlayer.closed", 25s)) << stage.diagnostics();
  const auto status = stage.evaluate("[orvPlayer.closed, document.getElementById('status').textContent.split('\\n')[0]]");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, json::array({"the Host did not answer within 15 s", "state: closed: the Host did not answer within 15 s"}))
      << stage.diagnostics();
  // The page stopped: its peer connection is closed.
  const auto connection = stage.evaluate("orvPlayer.pc.connectionState");
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(*connection, "closed");
}

}  // namespace
