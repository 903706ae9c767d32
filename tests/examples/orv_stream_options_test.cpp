// orv-stream's command line against the engines it drives, run as a person
// runs it: every picture shape the options accept makes a session that both
// sides' engines admit (a Host and a Player process in two network namespaces
// of the test's own reach "media ready", which needs the configuration and
// the binding of both admitted), and command lines just outside the bounds are
// refused at once with exit status 2 and the reason, before any network or
// file is touched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "namespace_process.h"
#include "printed_pairing_code.h"
#include "split_network.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::NamespaceProcess;
using orv::test::SplitNetwork;

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), ORV_STREAM_PROGRAM);
  return args;
}

struct StreamProcess : NamespaceProcess {
  StreamProcess(const SplitNetwork& network, bool host_side, std::vector<std::string> args, fs::path log)
      : NamespaceProcess(network, host_side, with_program(std::move(args)), std::move(log)) {}
};

struct TemporaryFolder : orv::test::ScratchFolder {
  TemporaryFolder() : ScratchFolder("orv-stream-options-test") {}
};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Runs a command line that must be refused; its exit status within 5 s
// (nothing when it still runs) and its output.
struct Refusal {
  std::optional<int> status;
  std::string output;
};
Refusal run_refused(const SplitNetwork& network, const std::vector<std::string>& args, const fs::path& log) {
  StreamProcess run(network, args[0] == "host", args, log);
  Refusal refusal;
  refusal.status = run.finish(5s);
  refusal.output = run.output();
  return refusal;
}

TEST(OrvStreamOptions, EveryAcceptedShapeMakesASessionBothEnginesAdmit) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  const std::vector<std::vector<std::string>> accepted = {
      {},
      {"--size", "1920x1080", "--fps", "60", "--bitrate", "100"},
      {"--size", "160x144", "--fps", "24", "--bitrate", "3"},
      {"--size", "1080x1080", "--fps", "30"},
      {"--codec", "h265", "--size", "1920x1080", "--fps", "60"},
      {"--codec", "av1", "--size", "160x144", "--fps", "24", "--bitrate", "3"},
  };
  int port = 47870;
  for (const auto& extra : accepted) {
    SCOPED_TRACE(extra.empty() ? std::string("defaults") : joined(extra));
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string rendezvous = std::string(SplitNetwork::host_address) + ":" + std::to_string(port++);
    std::vector<std::string> host_args{"host", "--listen", rendezvous, "--seconds", "60", "--wait", "20"};
    host_args.insert(host_args.end(), extra.begin(), extra.end());
    StreamProcess host(network, true, host_args, folder.path / "host.log");
    const auto code = orv::test::pairing_code_of(host);
    ASSERT_FALSE(code.empty()) << host.output();
    StreamProcess player(network, false,
                         {"player", "--connect", rendezvous, "--code", code, "--no-window", "--wav",
                          (folder.path / "played.wav").string(), "--seconds", "60", "--wait", "20"},
                         folder.path / "player.log");
    const bool ready = player.wait_for_output("player: media ready", 30s);
    EXPECT_TRUE(ready) << "host:\n" << host.output() << "\nplayer:\n" << player.output();
    EXPECT_TRUE(!ready || host.wait_for_output("host: media ready", 5s)) << host.output();
    player.interrupt();
    host.interrupt();
    EXPECT_TRUE(player.finish(15s).has_value()) << player.output();
    EXPECT_TRUE(host.finish(15s).has_value()) << host.output();
  }
}

TEST(OrvStreamOptions, CommandLinesOutsideTheBoundsAreRefusedAtOnce) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::vector<std::string> host{"host", "--listen", "10.1.2.3:47800"};
  const std::vector<std::string> player{"player", "--connect", "10.1.2.3:47800", "--code", "12345678"};
  struct Case {
    std::vector<std::string> base;
    std::vector<std::string> extra;
  };
  const std::vector<Case> refused = {
      {host, {"--fps", "61"}},          {host, {"--fps", "23"}},          {host, {"--bitrate", "2"}},
      {host, {"--bitrate", "101"}},     {host, {"--size", "1922x1080"}},  {host, {"--size", "641x360"}},
      {host, {"--size", "640x"}},       {host, {"--size", "158x144"}},    {host, {"--seconds"}},
      {host, {"--codec", "hevc"}},      {host, {"--codec", "vp8"}},       {host, {"--display", "7"}},
      {host, {"--display", ":0 ! fakesrc"}}, {host, {"--sound", ""}},   {host, {"--window"}},
      {host, {"--fullscreen"}},         {host, {"--pictures", "/tmp/p.txt"}},
      {{"host", "--listen", "10.1.2.3"}, {}}, {{"host", "--listen", "x:47800"}, {}},
      {{"host", "--listen", "10.1.2.3:0"}, {}},
      {player, {"--size", "640x360"}},  {player, {"--stamp"}},          {player, {"--pictures", ""}},
      {player, {"--codec", "h264"}},    {{"player"}, {}},
      // A grant fixes the picture and its codec and replaces the rendezvous.
      {{"host", "--grant", "host.json"}, {"--listen", "10.1.2.3:47800"}},
      {{"player", "--connect", "10.1.2.3:47800", "--grant", "player.json"}, {}},
      {{"host", "--grant", "host.json"}, {"--size", "640x360"}},
      {{"host", "--fps", "30", "--grant", "host.json"}, {}},
      {{"host", "--grant", "host.json"}, {"--bitrate", "5"}},
      {{"host", "--grant", "host.json"}, {"--codec", "h265"}},
      {{"host", "--grant", ""}, {}},
      {{"player", "--grant"}, {}},
  };
  for (const auto& c : refused) {
    auto args = c.base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(joined(args));
    const auto run = run_refused(network, args, folder.path / "refused.log");
    ASSERT_TRUE(run.status.has_value()) << "not refused at once\n" << run.output;
    EXPECT_EQ(*run.status, 2) << run.output;
    EXPECT_NE(run.output.find("orv-stream"), std::string::npos) << run.output;
  }
  // Accepted beside a grant: the sources and the Player's outputs. The grant
  // file does not exist, so each ends reading it (status 1), past the command
  // line.
  const std::vector<std::vector<std::string>> with_grant = {
      {"host", "--grant", (folder.path / "none.json").string(), "--seconds", "5", "--tone", "440,880"},
      {"player", "--grant", (folder.path / "none.json").string(), "--snapshots", "/tmp", "--every", "2"},
      {"host", "--grant", (folder.path / "none.json").string(), "--display", ":7", "--stamp", "--sound", "/tmp/a.ogg"},
      {"player", "--grant", (folder.path / "none.json").string(), "--window", "--fullscreen", "--pictures",
       (folder.path / "shown.txt").string()},
  };
  for (const auto& args : with_grant) {
    SCOPED_TRACE(joined(args));
    const auto run = run_refused(network, args, folder.path / "grant.log");
    ASSERT_TRUE(run.status.has_value()) << run.output;
    EXPECT_EQ(*run.status, 1) << run.output;
    EXPECT_NE(run.output.find("none.json"), std::string::npos) << run.output;
  }
}

}  // namespace
