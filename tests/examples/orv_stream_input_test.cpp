// The Player's input made on the Host's real X desktop. The Host grabs an
// Xvfb screen of 960x720 running two ordinary X programs, an xterm whose shell
// writes each typed line to a file and xev, which prints every click it gets;
// the Player shows the 640x360 picture in its window on another Xvfb display,
// where xdotool moves, types and clicks. What arrived is read from the file,
// xev's output and the Host's X server itself (XQueryPointer, XQueryKeymap),
// never from orv-stream. The 4:3 screen fills the 16:9 picture's middle
// 480x360 pixels, between bars of 80 pixels: a picture pixel (x, y) lies over
// the screen pixel (2 (x - 80), 2 y).
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "namespace_process.h"
#include "printed_pairing_code.h"
#include "split_network.h"
#include "virtual_display.h"
#include "x_input_state.h"
#include "x_programs.h"
#include "x_screen.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::NamespaceProcess;
using orv::test::SplitNetwork;
using orv::test::VirtualDisplay;
using orv::test::environment_for;
using orv::test::run_program;
using orv::test::x_input_state;

struct Point {
  int x = 0, y = 0;
};

// The screen pixel under a picture pixel, from the layout above.
Point on_screen(Point picture) { return {2 * (picture.x - 80), 2 * picture.y}; }

// Points of the Host's screen, as the picture pixels over them.
constexpr Point over_xterm{80 + 340, 50};   // screen 680,100: inside the xterm at +500+20
constexpr Point over_xev{80 + 120, 325};    // screen 240,650: inside xev's window at +40+600

// Waits up to `limit` for `done`, asking every 50 ms.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Where xev saw each press of `button`: its "root:(x,y)".
std::vector<Point> presses_seen(const std::string& xev_output, int button) {
  static const std::regex press(R"(ButtonPress event[^\n]*\n[^\n]*root:\((-?\d+),(-?\d+)\),\n[^\n]*button (\d+))");
  std::vector<Point> found;
  for (auto match = std::sregex_iterator(xev_output.begin(), xev_output.end(), press); match != std::sregex_iterator();
       ++match) {
    if (std::stoi((*match)[3].str()) == button) found.push_back({std::stoi((*match)[1]), std::stoi((*match)[2])});
  }
  return found;
}

std::string held_text(const orv::test::XInputState& state) {
  std::string text = "buttons:";
  for (const auto button : state.buttons) text += " " + std::to_string(button);
  text += "; keys:";
  for (const auto& name : state.key_names) text += " " + name;
  return text;
}

// The two displays, the X programs on the Host's and both orv-stream sides.
class DesktopSession {
 public:
  DesktopSession(const SplitNetwork& network, const fs::path& folder, int port, std::vector<std::string> host_extra)
      : typed(folder / "typed.txt"),
        host_screen_("960x720x24"),
        player_screen_("1280x1024x24"),
        xterm_(network, true,
               {"/usr/bin/xterm", "-u8", "-T", "Typed lines", "-fa", "DejaVu Sans Mono", "-fs", "11", "-geometry", "40x8+500+20",
                "-e", "/bin/sh",
                "-c", "exec cat > " + typed.string()},
               folder / "xterm.log", environment_for(host_screen_.name())),
        xev_(network, true, {"/usr/bin/xev", "-geometry", "400x100+40+600"}, folder / "xev.log",
             environment_for(host_screen_.name())) {
    const std::string rendezvous = std::string(SplitNetwork::host_address) + ":" + std::to_string(port);
    std::vector<std::string> host_args = {ORV_STREAM_PROGRAM, "host", "--listen", rendezvous, "--display",
                                          host_screen_.name(), "--size", "640x360", "--fps", "30", "--bitrate", "3",
                                          "--seconds", "60", "--wait", "20"};
    host_args.insert(host_args.end(), host_extra.begin(), host_extra.end());
    // The Player's keyboard has a key for é, the Host's none.
    accented_key = orv::test::add_key(player_screen_.name(), "eacute", "Eacute");
    host.emplace(network, true, host_args, folder / "host.log");
    const auto code = orv::test::pairing_code_of(*host);
    player.emplace(network, false,
                   std::vector<std::string>{ORV_STREAM_PROGRAM, "player", "--connect", rendezvous, "--code", code,
                                            "--window", "--seconds", "60", "--wait", "20"},
                   folder / "player.log", environment_for(player_screen_.name()));
  }


  const std::string& host_display() const { return host_screen_.name(); }
  const std::string& player_display() const { return player_screen_.name(); }
  std::string logs() const {
    return "host:\n" + host->output() + "\nplayer:\n" + player->output() + "\nxev:\n" + xev_.output().substr(0, 4000);
  }
  std::string xev_output() const { return xev_.output(); }

  // Both X programs show their windows on the Host's screen.
  bool programs_shown() {
    return eventually(
        [&] {
          return !on_host({"search", "--onlyvisible", "--name", "^Typed lines$"}).output.empty() &&
                 !on_host({"search", "--onlyvisible", "--name", "^Event Tester$"}).output.empty();
        },
        10s);
  }
  // The Player's window, once it is shown; 0 when it is not within 30 s.
  unsigned long player_window() {
    unsigned long window = 0;
    eventually(
        [&] {
          const auto found = on_player({"search", "--name", "ORV Stream Player"});
          if (found.ok && !found.output.empty()) window = std::stoul(found.output);
          return window != 0;
        },
        30s);
    return window;
  }
  // xdotool on the Player's or the Host's display.
  orv::test::Ran on_player(std::vector<std::string> words) { return xdotool(std::move(words), player_screen_.name()); }
  orv::test::Ran on_host(std::vector<std::string> words) { return xdotool(std::move(words), host_screen_.name()); }
  // Moves the Player's pointer to a pixel of the picture (the window shows it
  // at its own size in its top-left corner).
  bool point_at(unsigned long window, Point picture) {
    return on_player({"mousemove", "--window", std::to_string(window), std::to_string(picture.x),
                      std::to_string(picture.y)})
        .ok;
  }
  // Moves the Player's pointer over `picture` until the Host's pointer is
  // over the screen pixel under it, give or take one pixel of rounding (the
  // input streams open a moment after the first picture).
  bool host_pointer_follows(unsigned long window, Point picture) {
    const auto want = on_screen(picture);
    return eventually(
        [&] {
          point_at(window, picture);
          const auto state = x_input_state(host_display());
          return state && std::abs(state->pointer_x - want.x) <= 1 && std::abs(state->pointer_y - want.y) <= 1;
        },
        20s);
  }

  const fs::path typed;
  bool accented_key = false;

 private:
  static orv::test::Ran xdotool(std::vector<std::string> words, const std::string& display) {
    words.insert(words.begin(), "/usr/bin/xdotool");
    return run_program(words, display);
  }

  VirtualDisplay host_screen_, player_screen_;
  NamespaceProcess xterm_, xev_;

 public:
  std::optional<NamespaceProcess> host, player;
};

// Typed text arrives in the xterm exactly (Shift for the capitals and
// symbols), a click lands on xev's window at the mapped point, a key held when
// the Player's window loses the focus is let go, and what the Player holds
// when it vanishes is let go when the Host's session ends.
TEST(OrvStreamInput, PlayersTypingAndClicksReachTheHostsDesktop) {
  orv::test::tolerate_x_errors();
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  orv::test::ScratchFolder folder("orv-stream-input");
  ASSERT_FALSE(folder.path.empty());
  DesktopSession session(network, folder.path, 47840, {});
  ASSERT_TRUE(session.programs_shown()) << "the xterm and xev windows did not appear";
  ASSERT_TRUE(session.accented_key) << "no spare key on the Player's keyboard map";
  const auto window = session.player_window();
  ASSERT_NE(window, 0u) << "no Player window\n" << session.logs();

  ASSERT_TRUE(session.host_pointer_follows(window, over_xterm))
      << "the Host's pointer never came to the screen point under the Player's\n" << session.logs();
  // Capitals and symbols take Shift; the accented letter has no key on the
  // Host's keyboard map until one is lent to it.
  const std::string line = "Hello, World! ~42 (orv) caf\u00e9";
  ASSERT_TRUE(session.on_player({"type", "--delay", "20", line}).ok);
  ASSERT_TRUE(session.on_player({"key", "Return"}).ok);
  EXPECT_TRUE(eventually([&] { return orv::test::file_text(session.typed) == line + "\n"; }, 10s))
      << "typed into the xterm: \"" << orv::test::file_text(session.typed) << "\"\n" << session.logs();

  ASSERT_TRUE(session.point_at(window, over_xev));
  ASSERT_TRUE(session.on_player({"click", "1"}).ok);
  const auto want = on_screen(over_xev);
  std::vector<Point> clicks;
  EXPECT_TRUE(eventually([&] { return !(clicks = presses_seen(session.xev_output(), 1)).empty(); }, 10s))
      << "xev saw no click\n" << session.logs();
  ASSERT_EQ(clicks.size(), 1u) << session.logs();
  EXPECT_NEAR(clicks[0].x, want.x, 1) << session.logs();
  EXPECT_NEAR(clicks[0].y, want.y, 1) << session.logs();

  // A held key (seen held on the Host) is let go once the pointer leaves the
  // Player's window, which takes the keyboard's focus with it.
  const auto holds = [&](const std::string& key_name) {
    const auto state = x_input_state(session.host_display());
    return state && std::find(state->key_names.begin(), state->key_names.end(), key_name) != state->key_names.end();
  };
  ASSERT_TRUE(session.on_player({"keydown", "Control_L"}).ok);
  EXPECT_TRUE(eventually([&] { return holds("Control_L"); }, 10s)) << "Control never held on the Host\n"
                                                                    << session.logs();
  ASSERT_TRUE(session.on_player({"mousemove", "1200", "1000"}).ok);
  EXPECT_TRUE(eventually([&] { return !holds("Control_L"); }, 10s))
      << "Control still held on the Host after the Player's window lost the focus\n" << session.logs();
  ASSERT_TRUE(session.on_player({"keyup", "Control_L"}).ok);
  ASSERT_EQ(session.host->finish(0ms), std::nullopt) << "the Host ended early\n" << session.logs();

  // Shift and the left button held on the Host, then the Player vanishes:
  // the Host's session ends and lets go of both.
  ASSERT_TRUE(session.host_pointer_follows(window, over_xev)) << session.logs();
  ASSERT_TRUE(session.on_player({"keydown", "Shift_L"}).ok);
  ASSERT_TRUE(session.on_player({"mousedown", "1"}).ok);
  EXPECT_TRUE(eventually(
      [&] {
        const auto state = x_input_state(session.host_display());
        return state && holds("Shift_L") && state->buttons == std::vector<unsigned>{1};
      },
      10s))
      << "Shift and the left button never held on the Host\n" << session.logs();
  ::kill(session.player->pid(), SIGKILL);
  const auto host_status = session.host->finish(30s);
  ASSERT_TRUE(host_status.has_value()) << "the Host did not end after the Player vanished\n" << session.logs();
  EXPECT_EQ(*host_status, 0) << session.logs();
  const auto after = x_input_state(session.host_display());
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->keys.empty() && after->buttons.empty())
      << "left held on the Host: " << held_text(*after) << "\n" << session.logs();
}

// Shift and the left button held on the Host when the link between the two
// is cut: the Host's engine releases input as its recovery starts, and the
// Host lets go of both while the session lives on; after the recovery the
// Player's input reaches the Host again.
TEST(OrvStreamInput, HeldInputIsLetGoWhenTheConnectionIsLost) {
  orv::test::tolerate_x_errors();
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  orv::test::ScratchFolder folder("orv-stream-input");
  ASSERT_FALSE(folder.path.empty());
  DesktopSession session(network, folder.path, 47842, {});
  ASSERT_TRUE(session.programs_shown()) << "the xterm and xev windows did not appear";
  const auto window = session.player_window();
  ASSERT_NE(window, 0u) << "no Player window\n" << session.logs();
  ASSERT_TRUE(session.host_pointer_follows(window, over_xev)) << session.logs();
  ASSERT_TRUE(session.on_player({"keydown", "Shift_L"}).ok);
  ASSERT_TRUE(session.on_player({"mousedown", "1"}).ok);
  const auto held = [&] {
    const auto state = x_input_state(session.host_display());
    return state && (!state->keys.empty() || !state->buttons.empty());
  };
  ASSERT_TRUE(eventually(held, 10s)) << "nothing held on the Host\n" << session.logs();

  ASSERT_TRUE(network.cut()) << network.problem();
  EXPECT_TRUE(session.host->wait_for_output("host: recovering", 30s)) << session.logs();
  EXPECT_TRUE(eventually([&] { return !held(); }, 10s)) << [&] {
    const auto state = x_input_state(session.host_display());
    return state ? "left held on the Host: " + held_text(*state) : std::string("no Host display");
  }() << "\n" << session.logs();
  EXPECT_EQ(session.host->finish(0ms), std::nullopt) << "the Host's session ended instead\n" << session.logs();
  ASSERT_TRUE(network.restore()) << network.problem();

  // Once recovered, the Player opens new input streams and typing reaches
  // the Host's desktop again.
  ASSERT_TRUE(session.player->wait_for_output("player: input streams opened again after the recovery", 30s))
      << session.logs();
  ASSERT_TRUE(session.on_player({"keyup", "Shift_L"}).ok);
  ASSERT_TRUE(session.on_player({"mouseup", "1"}).ok);
  ASSERT_TRUE(session.point_at(window, over_xterm));
  const std::string line = "after the recovery";
  ASSERT_TRUE(session.on_player({"type", "--delay", "20", line}).ok);
  ASSERT_TRUE(session.on_player({"key", "Return"}).ok);
  EXPECT_TRUE(eventually([&] { return orv::test::file_text(session.typed) == line + "\n"; }, 10s))
      << "typed into the xterm after the recovery: \"" << orv::test::file_text(session.typed) << "\"\n"
      << session.logs();
}

// A view-only Host streams its screen (the Player's window shows the xterm's
// white at its mapped place) but takes no input: the Player opens no input
// streams, and what it types and clicks reaches neither the xterm nor xev,
// which still take what is typed and clicked on the Host's own display.
TEST(OrvStreamInput, ViewOnlyHostTakesNoInput) {
  orv::test::tolerate_x_errors();
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  orv::test::ScratchFolder folder("orv-stream-input");
  ASSERT_FALSE(folder.path.empty());
  DesktopSession session(network, folder.path, 47841, {"--view-only"});
  ASSERT_TRUE(session.programs_shown()) << "the xterm and xev windows did not appear";
  const auto window = session.player_window();
  ASSERT_NE(window, 0u) << "no Player window\n" << session.logs();
  // The stream runs: the window shows the xterm's white where it lies, and
  // the black bar left of the screen.
  const auto shows_the_screen = [&] {
    const auto shown = orv::test::grab_window(session.player_display(), window);
    if (shown.width < 640 || shown.height < 360) return false;
    const auto* xterm = shown.at(over_xterm.x, over_xterm.y);
    const auto* bar = shown.at(20, 330);
    return xterm[0] > 200 && xterm[1] > 200 && xterm[2] > 200 && bar[0] < 40 && bar[1] < 40 && bar[2] < 40;
  };
  ASSERT_TRUE(eventually(shows_the_screen, 20s)) << "the window never showed the Host's screen\n" << session.logs();
  EXPECT_TRUE(session.player->wait_for_output("the session grants no input", 5s)) << session.logs();

  ASSERT_TRUE(session.point_at(window, over_xterm));
  ASSERT_TRUE(session.on_player({"type", "--delay", "20", "not for the Host"}).ok);
  ASSERT_TRUE(session.on_player({"key", "Return"}).ok);
  ASSERT_TRUE(session.point_at(window, over_xev));
  ASSERT_TRUE(session.on_player({"click", "1"}).ok);
  // Input that is made arrives within a fraction of this (see above).
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(orv::test::file_text(session.typed), "") << session.logs();
  EXPECT_TRUE(presses_seen(session.xev_output(), 1).empty()) << session.logs();
  const auto state = x_input_state(session.host_display());
  ASSERT_TRUE(state.has_value());
  const auto clicked = on_screen(over_xev);
  EXPECT_FALSE(state->pointer_x == clicked.x && state->pointer_y == clicked.y) << session.logs();
  EXPECT_TRUE(shows_the_screen()) << "the stream stopped\n" << session.logs();
  for (const char* line : {"host: input", " packets applied"}) {
    EXPECT_EQ(session.host->output().find(line), std::string::npos) << session.logs();
  }

  // The programs take what is typed and clicked on the Host's own display.
  ASSERT_TRUE(session.on_host({"mousemove", "680", "100", "type", "direct"}).ok);
  ASSERT_TRUE(session.on_host({"key", "Return"}).ok);
  EXPECT_TRUE(eventually([&] { return orv::test::file_text(session.typed) == "direct\n"; }, 10s))
      << "typed into the xterm on its own display: \"" << orv::test::file_text(session.typed) << "\"";
  ASSERT_TRUE(session.on_host({"mousemove", "240", "650", "click", "1"}).ok);
  EXPECT_TRUE(eventually([&] { return presses_seen(session.xev_output(), 1).size() == 1; }, 10s))
      << session.xev_output();

  session.host->interrupt();
  const auto host_status = session.host->finish(10s);
  const auto player_status = session.player->finish(10s);
  ASSERT_TRUE(host_status.has_value() && player_status.has_value()) << "a side did not end\n" << session.logs();
  EXPECT_EQ(*host_status, 0) << session.logs();
  EXPECT_EQ(*player_status, 0) << session.logs();
}

}  // namespace
