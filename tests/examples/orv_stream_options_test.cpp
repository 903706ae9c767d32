// orv-stream's command line against the engine it drives: every picture shape
// the options accept makes a local configuration and a binding the engine
// admits, and shapes just outside the options' bounds are refused before any
// session starts. The engine's own answers are the oracle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_session.h"
#include "options.h"
#include "orv_webrtc.h"

namespace {

using orv::stream::Options;
using orv::stream::parse_options;

std::vector<std::string> host_args(std::vector<std::string> extra) {
  std::vector<std::string> args{"host", "--listen", "10.1.2.3:47800"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

int ignore_permitted(void*) { return 1; }
int ignore_binding(void*, const char*, unsigned) { return 1; }
void ignore_event(void*, const char*, unsigned) {}
void ignore_data(void*, const char*, const void*, unsigned) {}

TEST(OrvStreamOptions, EveryAcceptedShapeIsAdmittedByTheEngine) {
  const std::vector<std::vector<std::string>> accepted = {
      {},
      {"--size", "1920x1080", "--fps", "60", "--bitrate", "100"},
      {"--size", "160x144", "--fps", "24", "--bitrate", "3"},
      {"--size", "1080x1080", "--fps", "30"},
      {"--codec", "h265", "--size", "1920x1080", "--fps", "60"},
      {"--codec", "av1", "--size", "160x144", "--fps", "24", "--bitrate", "3"},
      {"--codec", "h264", "--display", ":7", "--sound", "/tmp/any.ogg"},
  };
  for (const auto& extra : accepted) {
    std::string problem;
    const auto options = parse_options(host_args(extra), problem);
    ASSERT_TRUE(options.has_value()) << problem;
    const auto session = orv::stream::LocalSession::draw(options->shape);
    for (const char* role : {"host", "player"}) {
      const auto text = session.config(role, "10.1.2.3", "10.1.2.4").dump();
      orv_webrtc_callbacks callbacks{};
      callbacks.permitted = ignore_permitted;
      callbacks.verify_binding = ignore_binding;
      callbacks.on_event = ignore_event;
      callbacks.on_stream_data = ignore_data;
      void* peer = orv_webrtc_create(text.data(), static_cast<unsigned>(text.size()), callbacks,
                                     orv_webrtc_video_backend{}, orv_webrtc_decoder_backend{});
      EXPECT_NE(peer, nullptr) << role << " " << text;
      if (peer != nullptr) orv_webrtc_destroy(peer);
    }
    // The hello carries the session to the Player unchanged.
    const auto again = orv::stream::LocalSession::from_json(session.to_json());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->config("player", "a", "b"), session.config("player", "a", "b"));
    EXPECT_EQ(again->bind_text(std::string(64, '1'), std::string(64, '2')),
              session.bind_text(std::string(64, '1'), std::string(64, '2')));
  }
}

TEST(OrvStreamOptions, ShapesTheEngineWouldRefuseAreRefused) {
  const std::vector<std::vector<std::string>> refused = {
      {"--fps", "61"},          {"--fps", "23"},           {"--bitrate", "2"},       {"--bitrate", "101"},
      {"--size", "1922x1080"},  {"--size", "641x360"},     {"--size", "640x"},       {"--size", "158x144"},
      {"--listen", "10.1.2.3"}, {"--listen", "x:47800"},   {"--listen", "10.1.2.3:0"}, {"--seconds"},
      {"--codec", "hevc"},      {"--codec", "vp8"},        {"--display", "7"},       {"--display", ":0 ! fakesrc"},
      {"--sound", ""},          {"--window"},              {"--pictures", "/tmp/p.txt"},
  };
  for (const auto& extra : refused) {
    std::string problem;
    EXPECT_FALSE(parse_options(host_args(extra), problem).has_value()) << extra.front();
    EXPECT_FALSE(problem.empty());
  }
  std::string problem;
  EXPECT_FALSE(parse_options({"player", "--size", "640x360", "--connect", "10.1.2.3:1"}, problem).has_value());
  EXPECT_FALSE(parse_options({"player"}, problem).has_value());
  // The Player's window switches take no value; --wav sends the sound to the file.
  const auto windowless = parse_options({"player", "--no-window", "--connect", "10.1.2.3:1", "--code", "12345678", "--wav", "x.wav"}, problem);
  ASSERT_TRUE(windowless.has_value()) << problem;
  EXPECT_EQ(windowless->window, std::optional<bool>(false));
  EXPECT_TRUE(windowless->wav_chosen);
  const auto windowed = parse_options({"player", "--connect", "10.1.2.3:1", "--code", "12345678", "--window"}, problem);
  ASSERT_TRUE(windowed.has_value()) << problem;
  EXPECT_EQ(windowed->window, std::optional<bool>(true));
  EXPECT_FALSE(windowed->wav_chosen);
  // --pictures names the file of shown pictures (a Player option only).
  const auto recorded = parse_options({"player", "--connect", "10.1.2.3:1", "--code", "12345678", "--pictures", "/tmp/p.txt"}, problem);
  ASSERT_TRUE(recorded.has_value()) << problem;
  EXPECT_EQ(recorded->pictures, "/tmp/p.txt");
  EXPECT_TRUE(windowed->pictures.empty());
  EXPECT_FALSE(parse_options({"player", "--connect", "10.1.2.3:1", "--code", "12345678", "--pictures", ""}, problem).has_value());
  const auto help = parse_options({"player", "--help"}, problem);
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->mode, Options::Mode::help);
}

// --grant replaces the rendezvous; the grant fixes the picture and its codec,
// so the Host's shape options and --codec are refused beside it, while the
// sources and the window are chosen as over the rendezvous.
TEST(OrvStreamOptions, AGrantReplacesTheRendezvous) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {{"host", "--grant", "host.json", "--seconds", "5", "--tone", "440,880"}, true},
      {{"player", "--grant", "player.json", "--snapshots", "/tmp", "--every", "2"}, true},
      {{"host", "--grant", "host.json", "--display", ":7", "--sound", "/tmp/any.ogg"}, true},
      {{"player", "--grant", "player.json", "--window", "--wav", "/tmp/any.wav"}, true},
      {{"host", "--grant", "host.json", "--listen", "10.1.2.3:47800"}, false},
      {{"player", "--connect", "10.1.2.3:47800", "--grant", "player.json"}, false},
      {{"host", "--grant", "host.json", "--size", "640x360"}, false},
      {{"host", "--fps", "30", "--grant", "host.json"}, false},
      {{"host", "--grant", "host.json", "--bitrate", "5"}, false},
      {{"host", "--grant", "host.json", "--codec", "h265"}, false},
      {{"host", "--grant", ""}, false},
      {{"player", "--grant"}, false},
  };
  for (const auto& c : cases) {
    std::string problem;
    const auto options = parse_options(c.args, problem);
    EXPECT_EQ(options.has_value(), c.accepted) << c.args[1] << " " << c.args[2] << ": " << problem;
    if (options) {
      EXPECT_EQ(options->grant, c.args[2]);
    }
  }
}

}  // namespace
