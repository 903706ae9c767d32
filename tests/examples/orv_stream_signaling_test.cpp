// orv-stream over the development signaling service, as a person runs it: the
// service (examples/signaling-dev) in the Host's network namespace, a Host and a
// Player process in their own namespaces meeting only through it, each with
// the grant curl fetched from the service. The program under test is
// orv-stream linked with a liborv-signaling built for that service (its URL
// and its CA file are build settings). What the Player leaves behind is read
// back without the tool's help: its PNG snapshots carry readable frame
// numbers. Grants the service refuses, a service the library does not trust
// and a grant for another service end with the reason and exit status 1, well
// before the wait for the other side would run out. With a TURN server
// (coturn, taking only the service's time-limited credentials) and no direct
// path left, the picture comes through the relay.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "namespace_process.h"
#include "snapshots.h"
#include "split_network.h"
#include "test_pictures.h"
#include "turn_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orv::test::SplitNetwork;

const std::string service_url = ORV_DEV_SERVICE_URL;        // what the library under test was built for
const std::string service_listen = ORV_DEV_SERVICE_LISTEN;  // the same address and port
const fs::path trusted_state = ORV_DEV_SERVICE_STATE;       // its ca.pem is the one the library trusts

struct TemporaryFolder : orv::test::ScratchFolder {
  TemporaryFolder() : ScratchFolder("orv-stream-signaling-test") {}
};
using orv::test::file_text;
// A program started inside one side's namespace, its output kept in a file.
using Process = orv::test::NamespaceProcess;

// The development service in the Host's namespace, listening.
struct DevService {
  Process process;
  fs::path ca;
  DevService(const SplitNetwork& network, const fs::path& state, const fs::path& log,
             const std::vector<std::string>& extra = {})
      : process(network, true, command(state, extra), log), ca(state / "ca.pem") {}
  static std::vector<std::string> command(const fs::path& state, const std::vector<std::string>& extra) {
    std::vector<std::string> words = {ORV_NODE, ORV_DEV_SERVICE, "--listen", service_listen, "--state", state.string()};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  }
  bool listening() { return process.wait_for_output("orv-signaling-dev: listening", 20s); }
  // The administrator token it printed at start (before "listening").
  std::string token() const {
    const std::string mark = "orv-signaling-dev: administrator token ";
    const auto text = process.output();
    const auto at = text.find(mark);
    if (at == std::string::npos) return "";
    const auto from = at + mark.size();
    return text.substr(from, text.find('\n', from) - from);
  }
};

// Creates a session through the service's https interface with curl (which
// verifies the service against its CA) and writes both grants into `folder`.
// `media` adds query parameters for the session's media.
bool make_session(SplitNetwork& network, const DevService& service, const fs::path& folder, std::string& problem,
                  const std::string& media = "") {
  const auto answer = folder / "session.json";
  if (!network.run_in_host({"curl", "-sSf", "--max-time", "10", "--cacert", service.ca.string(), "-X", "POST", "-H",
                            "authorization: Bearer " + service.token(), "-o", answer.string(),
                            service_url + "/sessions/test?width=640&height=360&fps=30&bitrate_mbps=3" + media})) {
    problem = "curl could not create the session";
    return false;
  }
  const auto session = json::parse(file_text(answer), nullptr, false);
  if (!session.is_object() || !session.contains("host") || !session.contains("player")) {
    problem = "the session answer holds no grants: " + file_text(answer);
    return false;
  }
  std::ofstream(folder / "host.json") << session["host"].dump();
  std::ofstream(folder / "player.json") << session["player"].dump();
  return true;
}

std::vector<std::string> stream_command(std::vector<std::string> args) {
  args.insert(args.begin(), ORV_STREAM_SIGNALING_PROGRAM);
  return args;
}

constexpr std::uint32_t fps = 30;
constexpr std::uint32_t host_seconds = 4;

// A Host and a Player on the grants `make_session` wrote into `folder` (the
// Player's snapshots and sound go there too), run until both ended with 0;
// their outputs in `ran`.
struct Outputs {
  std::string host, player;
};
void run_granted_session(SplitNetwork& network, const DevService& service, const fs::path& folder,
                         const std::string& host_log, Outputs& ran) {
  Process host(network, true,
               stream_command({"host", "--grant", (folder / "host.json").string(), "--seconds",
                               std::to_string(host_seconds), "--wait", "20"}),
               folder / host_log);
  Process player(network, false,
                 stream_command({"player", "--grant", (folder / "player.json").string(), "--snapshots",
                                 folder.string(), "--every", "1", "--wav", (folder / "played.wav").string(),
                                 "--no-window", "--seconds", "30", "--wait", "20"}),
                 folder / "player.log");
  const auto player_status = player.finish(60s);
  const auto host_status = host.finish(10s);
  ran = {host.output(), player.output()};
  SCOPED_TRACE("host:\n" + ran.host + "\nplayer:\n" + ran.player + "\nservice:\n" + service.process.output());
  ASSERT_TRUE(player_status.has_value()) << "the Player did not end within 60 s";
  ASSERT_TRUE(host_status.has_value()) << "the Host did not end after the Player";
  EXPECT_EQ(*host_status, 0);
  EXPECT_EQ(*player_status, 0);
}

// Per codec the session's grants name: the default H.264, and H.265, which
// the Host encodes and the Player decodes because the grant says so.
TEST(OrvStreamSignaling, PlayerDecodesTheHostsPicturesThroughTheDevelopmentService) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  struct Case {
    const char* media;        // query parameters of the session
    const char* grant_codec;  // the media record's codec in the service's answer
    const char* host_says;    // the Host's line once media is ready
  };
  const std::vector<Case> cases = {
      {"", "h264", "media ready: H.264 High 640x360"},
      {"&codec=h265", "hevc", "media ready: H.265 Main 640x360"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant_codec);
    TemporaryFolder folder;
    ASSERT_FALSE(folder.path.empty());
    DevService service(network, trusted_state, folder.path / "service.log");
    ASSERT_TRUE(service.listening()) << service.process.output();
    std::string problem;
    ASSERT_TRUE(make_session(network, service, folder.path, problem, c.media))
        << problem << "\n" << service.process.output();
    EXPECT_EQ(json::parse(file_text(folder.path / "host.json"))["binding"]["media"]["codec"], c.grant_codec);

    Outputs ran;
    run_granted_session(network, service, folder.path, "host-" + std::to_string(++run) + ".log", ran);
    if (HasFatalFailure()) return;
    SCOPED_TRACE("host:\n" + ran.host + "\nplayer:\n" + ran.player + "\nservice:\n" + service.process.output());
    EXPECT_NE(ran.host.find(c.host_says), std::string::npos);

    // The grant fixed the picture at 640x360; every snapshot carries the number
    // its picture was drawn with, the last well past the first second.
    orv::test::expect_numbered_snapshots(folder.path, 640, 360, fps, host_seconds);
  }
}

// The service names coturn in its grants with credentials it mints from the
// secret they share; the Player's namespace lets through only the service's
// port and TURN's, so the picture can only come through the relay.
TEST(OrvStreamSignaling, PlayerDecodesThroughTheRelayWithTheServicesTurnCredentials) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  std::random_device source;
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += "0123456789abcdef"[source() % 16];
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  for (const auto& [file, text] : {std::pair{"turn.secret", secret}, std::pair{"coturn.conf", "static-auth-secret=" + secret}}) {
    std::ofstream(folder.path / file) << text << "\n";
    fs::permissions(folder.path / file, owner_only);
  }
  orv::test::TurnServer turn(network, {(folder.path / "coturn.conf").string()});
  ASSERT_TRUE(turn.ready()) << "the TURN server did not answer";
  const std::string turn_port = std::to_string(orv::test::TurnServer::port);
  DevService service(network, trusted_state, folder.path / "service.log",
                     {"--turn-url", std::string("turn:") + SplitNetwork::host_address + ":" + turn_port + "?transport=udp",
                      "--turn-secret-file", (folder.path / "turn.secret").string()});
  ASSERT_TRUE(service.listening()) << service.process.output();
  std::string problem;
  ASSERT_TRUE(make_session(network, service, folder.path, problem)) << problem << "\n" << service.process.output();

  // Only the service's port and the TURN server's, and the Player's own loopback.
  const std::string service_port = service_listen.substr(service_listen.rfind(':') + 1);
  const auto nft = [&](std::vector<std::string> words) {
    words.insert(words.begin(), "nft");
    return network.run_in_player(words);
  };
  ASSERT_TRUE(nft({"add", "table", "inet", "orvcut"}) &&
              nft({"add", "chain", "inet", "orvcut", "out", "{", "type", "filter", "hook", "output", "priority", "0",
                   ";", "policy", "drop", ";", "}"}) &&
              nft({"add", "rule", "inet", "orvcut", "out", "oif", "lo", "accept"}) &&
              nft({"add", "rule", "inet", "orvcut", "out", "udp", "dport", turn_port, "accept"}) &&
              nft({"add", "rule", "inet", "orvcut", "out", "tcp", "dport", service_port, "accept"}) &&
              nft({"add", "chain", "inet", "orvcut", "in", "{", "type", "filter", "hook", "input", "priority", "0",
                   ";", "policy", "drop", ";", "}"}) &&
              nft({"add", "rule", "inet", "orvcut", "in", "iif", "lo", "accept"}) &&
              nft({"add", "rule", "inet", "orvcut", "in", "udp", "sport", turn_port, "accept"}) &&
              nft({"add", "rule", "inet", "orvcut", "in", "tcp", "sport", service_port, "accept"}));

  Outputs ran;
  run_granted_session(network, service, folder.path, "host.log", ran);
  if (HasFatalFailure()) return;
  SCOPED_TRACE("host:\n" + ran.host + "\nplayer:\n" + ran.player + "\nservice:\n" + service.process.output());
  EXPECT_NE(ran.host.find("connected (route relay)"), std::string::npos);
  EXPECT_NE(ran.player.find("connected (route relay)"), std::string::npos);
  orv::test::expect_numbered_snapshots(folder.path, 640, 360, fps, host_seconds);
  EXPECT_EQ(service.process.output().find(secret), std::string::npos);
}

TEST(OrvStreamSignaling, RefusedGrantsAndAnUntrustedServiceEndWithTheReason) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  struct Case {
    const char* name;
    bool trusted_service;                // false: a service with a CA of its own, unknown to the library
    std::function<void(json&)> change;   // what is done to the Player's grant
    const char* expected;                // in the Player's output
  };
  const std::vector<Case> cases = {
      {"a token the service does not know", true,
       [](json& grant) {
         auto& token = grant["signaling"]["response"]["grant"]["token"];
         token = token.get<std::string>() + "x";
       },
       "SIGNALING_AUTH_DENIED"},
      {"a service whose CA is not trusted", false, [](json&) {}, "SIGNALING_CONNECT_FAILED"},
      {"a grant for another service", true,
       [](json& grant) { grant["signaling"]["response"]["socket_url"] = "https://10.79.0.9:47813"; },
       "refused the grant"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = c.trusted_service ? trusted_state : folder.path / "untrusted-state";
    // A log of its own: the last service's "listening" must not count.
    const auto log = folder.path / ("service-" + std::to_string(++run) + ".log");
    DevService service(network, state, log);
    ASSERT_TRUE(service.listening()) << service.process.output();
    std::string problem;
    ASSERT_TRUE(make_session(network, service, folder.path, problem)) << problem;
    auto grant = json::parse(file_text(folder.path / "player.json"));
    c.change(grant);
    std::ofstream(folder.path / "player.json") << grant.dump();

    const auto started = std::chrono::steady_clock::now();
    Process player(network, false,
                   stream_command({"player", "--grant", (folder.path / "player.json").string(), "--snapshots",
                                   folder.path.string(), "--wav",
                                   (folder.path / ("played-" + std::to_string(run) + ".wav")).string(), "--wait",
                                   "20"}),
                   folder.path / ("player-" + std::to_string(run) + ".log"));
    const auto status = player.finish(30s);
    ASSERT_TRUE(status.has_value()) << "still running after 30 s";
    EXPECT_EQ(*status, 1) << player.output();
    // Well before the 20 s wait: the refusal itself ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << player.output();
    EXPECT_NE(player.output().find(c.expected), std::string::npos) << player.output();
    EXPECT_NE(player.output().find("FAILED"), std::string::npos) << player.output();
  }
  for (const auto& entry : fs::directory_iterator(folder.path)) EXPECT_NE(entry.path().extension(), ".png");
}

}  // namespace
