// orv-stream over the development signaling service run as two nodes sharing
// their sessions and rooms through a real redis-server: node A in the Host's
// network namespace, node B in the Player's, both at the one URL the library
// was built for. The Player's namespace reaches that URL at node B (its own
// connections to the service's address are translated there, as a name
// resolving to the nearest node would do), the Host's at node A, so the
// session is created on A, the Player's grant is fetched from B, and every
// signal crosses from one node to the other. A node killed after media is
// ready leaves the stream going: the Player's snapshots, read back without
// the tool's help, carry frame numbers drawn well after the kill.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "namespace_process.h"
#include "snapshots.h"
#include "split_network.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orv::test::NamespaceProcess;
using orv::test::SplitNetwork;

const std::string service_url = ORV_DEV_SERVICE_URL;        // what the library under test was built for
const std::string service_listen = ORV_DEV_SERVICE_LISTEN;  // the Host's address and that port
const fs::path trusted_state = ORV_DEV_SERVICE_STATE;       // its ca.pem is the one the library trusts
const std::string redis_port = "46391";
const std::string redis_url = std::string("redis://") + SplitNetwork::host_address + ":" + redis_port;

constexpr std::uint32_t fps = 30;
constexpr std::uint32_t host_seconds = 7;

std::vector<std::string> stream_command(std::vector<std::string> args) {
  args.insert(args.begin(), ORV_STREAM_SIGNALING_PROGRAM);
  return args;
}

// The highest frame number among the snapshot files' names in `folder` so far.
std::uint32_t highest_snapshot(const fs::path& folder) {
  std::uint32_t highest = 0;
  const std::regex name("snapshot-([0-9]+)\\.png");
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::smatch match;
    const auto file = entry.path().filename().string();
    if (std::regex_match(file, match, name)) highest = std::max<std::uint32_t>(highest, std::stoul(match[1]));
  }
  return highest;
}

// The Player's namespace: its connections to the service's address and port
// go to node B, listening on every address of that namespace.
bool reach_node_b_from_player(SplitNetwork& network, const fs::path& folder) {
  const auto port = service_listen.substr(service_listen.find(':') + 1);
  const auto rules = folder / "nodes.nft";
  std::ofstream(rules) << "table ip orv_nodes {\n  chain out {\n    type nat hook output priority -100; policy accept;\n"
                       << "    ip daddr " << SplitNetwork::host_address << " tcp dport " << port << " dnat to "
                       << SplitNetwork::player_address << ":" << port << "\n  }\n}\n";
  return network.run_in_player({"nft", "-f", rules.string()});
}

// Per case: which node, if any, is killed once both sides report media ready.
TEST(OrvStreamNodes, StreamsThroughTwoNodesAndOutlivesANodeAfterMediaReady) {
  struct Case {
    const char* name;
    int killed;  // 0: none, 1: the Host's node A, 2: the Player's node B
  };
  const Case cases[] = {{"no node dies", 0}, {"the Player's node dies", 2}, {"the Host's node dies", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SplitNetwork network;
    ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
    orv::test::ScratchFolder folder("orv-stream-nodes-test");
    ASSERT_FALSE(folder.path.empty());
    ASSERT_TRUE(reach_node_b_from_player(network, folder.path)) << network.problem();

    NamespaceProcess redis(network, true,
                           // Not only the loopback: node B reaches it from the Player's namespace.
                           {ORV_REDIS_SERVER, "--port", redis_port, "--bind", SplitNetwork::host_address,
                            "--protected-mode", "no", "--save", "", "--appendonly", "no"},
                           folder.path / "redis.log");
    ASSERT_TRUE(redis.wait_for_output("Ready to accept connections", 10s)) << redis.output();
    // Node A first: it makes (or keeps) the certificates node B then shares.
    NamespaceProcess node_a(network, true,
                            {ORV_NODE, ORV_DEV_SERVICE, "--listen", service_listen, "--state", trusted_state.string(),
                             "--redis", redis_url},
                            folder.path / "node-a.log");
    ASSERT_TRUE(node_a.wait_for_output("orv-signaling-dev: listening", 20s)) << node_a.output();
    const auto port = service_listen.substr(service_listen.find(':') + 1);
    NamespaceProcess node_b(network, false,
                            {ORV_NODE, ORV_DEV_SERVICE, "--listen", "0.0.0.0:" + port, "--public",
                             SplitNetwork::host_address, "--state", trusted_state.string(), "--redis", redis_url},
                            folder.path / "node-b.log");
    ASSERT_TRUE(node_b.wait_for_output("orv-signaling-dev: listening", 20s)) << node_b.output();
    const std::string mark = "orv-signaling-dev: administrator token ";
    const auto a_text = node_a.output();
    const auto at = a_text.find(mark);
    ASSERT_NE(at, std::string::npos) << a_text;
    const auto token = a_text.substr(at + mark.size(), a_text.find('\n', at) - at - mark.size());
    EXPECT_NE(node_b.output().find(mark + token), std::string::npos) << "node B takes node A's administrator token";

    // The session is made on node A (the Host's side); the Player's grant
    // comes from node B.
    const auto ca = (trusted_state / "ca.pem").string();
    const auto session_file = folder.path / "session.json";
    ASSERT_TRUE(network.run_in_host({"curl", "-sSf", "--max-time", "10", "--cacert", ca, "-X", "POST", "-H",
                                     "authorization: Bearer " + token, "-o", session_file.string(),
                                     service_url + "/sessions/nodes?width=640&height=360&fps=30&bitrate_mbps=3"}))
        << network.problem();
    const auto player_file = folder.path / "player.json";
    ASSERT_TRUE(network.run_in_player({"curl", "-sSf", "--max-time", "10", "--cacert", ca, "-o", player_file.string(),
                                       service_url + "/sessions/nodes/player"}))
        << network.problem();
    const auto session = json::parse(orv::test::file_text(session_file), nullptr, false);
    ASSERT_TRUE(session.is_object() && session.contains("host")) << orv::test::file_text(session_file);
    std::ofstream(folder.path / "host.json") << session["host"].dump();

    NamespaceProcess host(network, true,
                          stream_command({"host", "--grant", (folder.path / "host.json").string(), "--seconds",
                                          std::to_string(host_seconds), "--wait", "20"}),
                          folder.path / "host.log");
    NamespaceProcess player(network, false,
                            stream_command({"player", "--grant", player_file.string(), "--snapshots",
                                            folder.path.string(), "--every", "1", "--wav",
                                            (folder.path / "played.wav").string(), "--no-window", "--seconds", "30",
                                            "--wait", "20"}),
                            folder.path / "player.log");
    const auto trace = [&] {
      return "host:\n" + host.output() + "\nplayer:\n" + player.output() + "\nnode A:\n" + node_a.output() +
             "\nnode B:\n" + node_b.output();
    };
    ASSERT_TRUE(player.wait_for_output("player: media ready", 30s)) << trace();
    ASSERT_TRUE(host.wait_for_output("media ready", 10s)) << trace();
    // Once the Player has taken its first snapshot, a node dies: the frame
    // number then on screen is where the stream stood.
    const auto first_snapshot_by = std::chrono::steady_clock::now() + 5s;
    while (highest_snapshot(folder.path) == 0 && std::chrono::steady_clock::now() < first_snapshot_by) {
      std::this_thread::sleep_for(20ms);
    }
    const auto at_kill = highest_snapshot(folder.path);
    ASSERT_GT(at_kill, 0u) << "no snapshot within 5 s of media ready\n" << trace();
    if (c.killed != 0) {
      auto& node = c.killed == 1 ? node_a : node_b;
      ::kill(node.pid(), SIGKILL);
      ASSERT_TRUE(node.finish(5s).has_value());
    }
    const auto player_status = player.finish(60s);
    const auto host_status = host.finish(10s);
    SCOPED_TRACE(trace());
    ASSERT_TRUE(player_status.has_value()) << "the Player did not end within 60 s";
    ASSERT_TRUE(host_status.has_value()) << "the Host did not end after the Player";
    EXPECT_EQ(*host_status, 0);
    EXPECT_EQ(*player_status, 0);
    orv::test::expect_numbered_snapshots(folder.path, 640, 360, fps, host_seconds);
    // Pictures drawn at least three seconds later arrived, whether a node died or not.
    EXPECT_GE(highest_snapshot(folder.path), at_kill + 3 * fps) << "snapshot at the kill: " << at_kill;
    if (c.killed != 0) {
      // The side whose node died says its signaling ended; the other's goes on.
      const auto& lost = c.killed == 1 ? host : player;
      const auto& kept = c.killed == 1 ? player : host;
      EXPECT_NE(lost.output().find("signaling connection ended"), std::string::npos);
      EXPECT_EQ(kept.output().find("signaling connection ended"), std::string::npos);
    }
  }
}

}  // namespace
