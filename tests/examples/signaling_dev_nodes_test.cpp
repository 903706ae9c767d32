// The development signaling service run as two nodes on the loopback that
// share a real redis-server the test starts: whatever one node knows of a
// session or a room holds on the other (grants, the backlog of a side that
// has not joined and its limit, the refusal of a second connection for a
// side, a side's call rate, the end of an expired or replaced session), and a
// message from a side on one node reaches its peer on the other. Driven with
// tests/services/signal_script.js (Node's own socket.io-client) and curl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port nobody listens on now (the OS's choice).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A program (absolute path first) with its output in `log`; killed and
// reaped with the object.
class Process {
 public:
  Process(std::vector<std::string> command, fs::path log) : log_(std::move(log)) {
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string output() const { return file_text(log_); }
  // Waits at most `limit` for `text` in the output; false at once when the program ended.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (output().find(text) != std::string::npos) return true;
      if (finish(0ms).has_value()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The exit status, waiting at most `limit` (nothing while it runs).
  std::optional<int> finish(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (ended_) return status_;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

struct SignalingDevNodes : ::testing::Test {
  fs::path folder;
  std::unique_ptr<Process> redis;
  std::unique_ptr<Process> nodes[2];
  std::string urls[2];
  int runs = 0;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "signaling-dev-nodes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    const auto port = std::to_string(free_port());
    redis = std::make_unique<Process>(
        std::vector<std::string>{ORV_REDIS_SERVER, "--port", port, "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                 "no"},
        folder / "redis.log");
    ASSERT_TRUE(redis->wait_for("Ready to accept connections", 10s)) << redis->output();
    redis_url = "redis://127.0.0.1:" + port;
    redis_port = port;
  }
  void TearDown() override {
    for (auto& node : nodes) node.reset();
    redis.reset();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // Starts nodes A (0) and B (1) with `extra` options, one after the other
  // (B takes the certificates A made in the state folder they share).
  void start_nodes(const std::vector<std::string>& extra = {}) {
    for (int i = 0; i < 2; ++i) {
      const auto port = std::to_string(free_port());
      std::vector<std::string> command = {ORV_NODE, ORV_DEV_SERVICE, "--listen", "127.0.0.1:" + port, "--state",
                                          (folder / "state").string(), "--redis", redis_url};
      command.insert(command.end(), extra.begin(), extra.end());
      nodes[i] = std::make_unique<Process>(command, folder / ("node-" + std::to_string(i) + ".log"));
      ASSERT_TRUE(nodes[i]->wait_for("orv-signaling-dev: listening", 20s)) << nodes[i]->output();
      urls[i] = "https://127.0.0.1:" + port;
    }
  }

  std::string admin_token() const {
    const std::string mark = "orv-signaling-dev: administrator token ";
    const auto text = nodes[0]->output();
    const auto at = text.find(mark);
    if (at == std::string::npos) return "";
    return text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
  }

  // curl's answer to a request to `node`: the HTTP status (0 when curl failed) and the body.
  std::pair<int, std::string> request(int node, const std::string& method, const std::string& path,
                                      const std::vector<std::string>& headers = {}) {
    const auto body = folder / ("body-" + std::to_string(++runs));
    std::vector<std::string> command = {"/usr/bin/curl", "-sS", "--max-time", "10", "--cacert",
                                        (folder / "state" / "ca.pem").string(), "-X", method, "-o", body.string(),
                                        "-w", "%{http_code}"};
    command.insert(command.end(), headers.begin(), headers.end());
    command.push_back(urls[node] + path);
    Process curl(command, folder / ("curl-" + std::to_string(runs) + ".log"));
    const auto status = curl.finish(20s);
    if (!status || *status != 0) return {0, curl.output()};
    return {std::stoi(curl.output()), file_text(body)};
  }

  // Creates session `name` on `node`: the service's answer, null when refused.
  json create(int node, const std::string& name) {
    const auto [status, answer] = request(node, "POST", "/sessions/" + name, {"-H", "authorization: Bearer " + admin_token()});
    if (status != 200) return nullptr;
    return json::parse(answer, nullptr, false);
  }

  // Plays `steps` with signal_script.js (a connect step names its node with
  // "node": 0 or 1): the results, one per step, or null with the output in `problem`.
  std::unique_ptr<Process> script_start(json steps) {
    for (auto& step : steps) {
      if (step.contains("node")) {
        step["url"] = urls[step["node"].get<int>()];
        step.erase("node");
      }
    }
    const json config = {{"url", urls[0]}, {"ca", (folder / "state" / "ca.pem").string()}, {"steps", steps}};
    return std::make_unique<Process>(std::vector<std::string>{ORV_NODE, ORV_SIGNAL_SCRIPT, config.dump()},
                                     folder / ("script-" + std::to_string(++runs) + ".log"));
  }
  json script_results(Process& script, std::string& problem) {
    const auto status = script.finish(45s);
    const auto answer = json::parse(script.output(), nullptr, false);
    if (!status || *status != 0 || !answer.is_object() || !answer.contains("results")) {
      problem = script.output();
      return nullptr;
    }
    return answer["results"];
  }
  json script(const json& steps, std::string& problem) { return script_results(*script_start(steps), problem); }

  std::string redis_url;
  std::string redis_port;
};

const json& token_of(const json& grant) { return grant["signaling"]["response"]["grant"]["token"]; }

json candidate_send(const std::string& id) {
  return {{"messageId", id},
          {"generation", 1},
          {"type", "candidate"},
          {"payload",
           {{"transport_version", 10}, {"transport_epoch", 1}, {"negotiation_epoch", 1},
            {"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}, {"mid", "0"}, {"mline", 0}}}};
}

json connect(const char* as, const json& token, int node) {
  return {{"op", "connect"}, {"as", as}, {"token", token}, {"node", node}};
}
json call(const char* as, const char* name, const json& payload, int count = 1) {
  return {{"op", "call"}, {"as", as}, {"name", name}, {"payload", payload}, {"count", count}};
}

// A session made on node A is handed out by node B; the Host on A fills the
// backlog of the Player, who has not joined, up to its limit; the Player
// connects to B (a second connection for it on A is refused), takes the
// backlog in order with its sync, and then gets the Host's next message
// pushed across the nodes.
TEST_F(SignalingDevNodes, RelaysBetweenNodesAndKeepsEachRoomsStateOnBoth) {
  start_nodes();
  ASSERT_FALSE(admin_token().empty());
  EXPECT_NE(nodes[1]->output().find("administrator token " + admin_token()), std::string::npos)
      << "both nodes take the first node's administrator token";
  const auto session = create(0, "across");
  ASSERT_TRUE(session.is_object());
  const auto [fetched, player_text] = request(1, "GET", "/sessions/across/player");
  ASSERT_EQ(fetched, 200) << player_text;
  const auto player = json::parse(player_text);
  EXPECT_EQ(player["binding"], session["host"]["binding"]);
  EXPECT_EQ(player["signaling"]["response"]["socket_url"], urls[1]) << "node B hands out its own URL";
  EXPECT_EQ(request(1, "GET", "/sessions/unknown/player").first, 404);

  std::string problem;
  const auto results = script(json::array({
                                  connect("h", token_of(session["host"]), 0),
                                  call("h", "join", json::object()),
                                  call("h", "send", candidate_send("m-1"), 70),
                                  connect("p", token_of(player), 1),
                                  connect("p2", token_of(player), 0),
                                  call("p", "join", json::object()),
                                  call("p", "sync", json::object()),
                                  call("h", "send", candidate_send("m-2")),
                                  {{"op", "sleep"}, {"ms", 500}},
                                  {{"op", "events"}, {"as", "p"}},
                              }),
                              problem);
  ASSERT_TRUE(results.is_array()) << problem << nodes[0]->output() << nodes[1]->output();
  EXPECT_EQ(results[0], "connected");
  EXPECT_EQ(results[2]["accepted"], 64) << results[2];
  EXPECT_EQ(results[2]["refused"], json::array({"backlog full: the peer has 64 undelivered messages"})) << results[2];
  EXPECT_EQ(results[3], "connected");
  EXPECT_EQ(results[4], "refused: already connected");
  EXPECT_EQ(results[5]["accepted"], 1) << results[5];
  json in_order = json::array();
  for (int i = 1; i <= 64; ++i) in_order.push_back(i);
  EXPECT_EQ(results[6]["sequences"], in_order) << results[6];
  EXPECT_EQ(results[7]["accepted"], 1) << results[7];
  EXPECT_EQ(results[9], json::array({"signaling:message"})) << "the Host's message pushed from A to the Player on B";
}

// A side's call rate is its own, not its connection's: after a flood on node
// A, the same side connected again to node B has no fresh allowance.
TEST_F(SignalingDevNodes, KeepsASidesCallRateAcrossNodes) {
  start_nodes();
  const auto session = create(0, "rate");
  ASSERT_TRUE(session.is_object());
  const auto& host = token_of(session["host"]);
  const json ack = {{"messageId", "m-1"}, {"generation", 1}};
  std::string problem;
  const auto results = script(json::array({
                                  connect("a", host, 0),
                                  call("a", "ack", ack, 400),
                                  {{"op", "close"}, {"as", "a"}},
                                  {{"op", "sleep"}, {"ms", 500}},
                                  connect("b", host, 1),
                                  call("b", "ack", ack, 150),
                              }),
                              problem);
  ASSERT_TRUE(results.is_array()) << problem;
  EXPECT_EQ(results[0], "connected");
  EXPECT_LT(results[1]["accepted"].get<int>(), 300) << results[1];
  EXPECT_EQ(results[4], "connected") << "the side is free once its connection on A has gone";
  // A fresh allowance would take all 150 (200 at once); about 25 came back in the half second.
  EXPECT_LT(results[5]["accepted"].get<int>(), 100) << results[5];
  EXPECT_EQ(results[5]["refused"], json::array({"too many calls: at most 200 at once, then 50 a second"}))
      << results[5];
}

// A session replaced on node A closes its room's connections on node B; a
// session whose grants all expired is gone from both nodes, its connections
// closed.
TEST_F(SignalingDevNodes, EndsReplacedAndExpiredSessionsOnEveryNode) {
  start_nodes({"--grant-seconds", "5"});
  const auto expiring = create(0, "expiring");
  const auto replaced = create(0, "replaced");
  ASSERT_TRUE(expiring.is_object() && replaced.is_object());
  // The test replaces the session once both are connected, and the script
  // looks when that is done.
  const auto connected = (folder / "connected").string();
  const auto replacing = (folder / "replaced").string();
  auto running = script_start(json::array({
      connect("e", token_of(expiring["player"]), 1),
      connect("r", token_of(replaced["player"]), 1),
      {{"op", "touch"}, {"path", connected}},
      {{"op", "await"}, {"path", replacing}},
      {{"op", "sleep"}, {"ms", 500}},
      {{"op", "events"}, {"as", "r"}},
      {{"op", "events"}, {"as", "e"}},
      {{"op", "sleep"}, {"ms", 5500}},
      {{"op", "events"}, {"as", "e"}},
      connect("again", token_of(expiring["player"]), 0),
  }));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(connected) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(connected)) << "the script did not connect within 20 s";
  ASSERT_TRUE(create(0, "replaced").is_object());
  std::ofstream(replacing).put('\n');
  std::string problem;
  const auto results = script_results(*running, problem);
  ASSERT_TRUE(results.is_array()) << problem;
  EXPECT_EQ(results[0], "connected");
  EXPECT_EQ(results[1], "connected");
  EXPECT_EQ(results[3], true);
  EXPECT_EQ(results[5], json::array({"signaling:closed", "disconnect"})) << "the replaced session's room";
  EXPECT_EQ(results[6], json::array()) << "the other session lives on until its grants expire";
  EXPECT_EQ(results[8], json::array({"signaling:closed", "disconnect"})) << "the expired session's room";
  EXPECT_EQ(results[9], "refused: unauthorized");
  for (int node : {0, 1}) EXPECT_EQ(request(node, "GET", "/sessions/expiring/player").first, 404) << node;
}

// A node that cannot reach its Redis does not start as a service of its own:
// it says why and ends, as does one given something else than a Redis URL.
TEST_F(SignalingDevNodes, RefusesToStartWithoutItsRedis) {
  struct Case {
    std::string redis;
    const char* says;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:" + std::to_string(free_port()), "cannot use redis at redis://127.0.0.1:"},
      {"http://127.0.0.1:6379", "--redis needs redis://HOST:PORT"},
  };
  for (const auto& c : cases) {
    Process node({ORV_NODE, ORV_DEV_SERVICE, "--listen", "127.0.0.1:" + std::to_string(free_port()), "--state",
                  (folder / "state").string(), "--redis", c.redis},
                 folder / "refused.log");
    const auto status = node.finish(20s);
    ASSERT_TRUE(status.has_value()) << c.redis << ": still running\n" << node.output();
    EXPECT_EQ(*status, 2) << c.redis;
    EXPECT_NE(node.output().find(c.says), std::string::npos) << node.output();
    EXPECT_EQ(node.output().find("listening"), std::string::npos) << node.output();
  }
}

// The TURN REST password for `username`: base64(HMAC-SHA1(secret, username)).
std::string rest_password(const std::string& secret, const std::string& username) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest, &size);
  std::string text(4 * ((size + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(size));
  return text;
}

// Each node mints the TURN credentials of the grants it hands out with the
// secret it was given; the secret never goes into the shared state.
TEST_F(SignalingDevNodes, MintsTurnCredentialsOnEveryNodeAndSharesNoSecret) {
  const std::string secret = "the-nodes-shared-turn-secret-0123456789";
  const auto secret_file = folder / "turn.secret";
  {
    std::ofstream out(secret_file);
    out << secret << "\n";
  }
  fs::permissions(secret_file, fs::perms::owner_read | fs::perms::owner_write);
  start_nodes({"--turn-url", "turn:127.0.0.1:3478?transport=udp", "--turn-secret-file", secret_file.string()});
  const auto session = create(0, "relayed");
  ASSERT_TRUE(session.is_object());
  const auto [fetched, player_text] = request(1, "GET", "/sessions/relayed/player");
  ASSERT_EQ(fetched, 200) << player_text;
  const auto player = json::parse(player_text);
  for (const auto& grant : {session["host"], player}) {
    const auto& inner = grant["signaling"]["response"]["grant"];
    SCOPED_TRACE(inner.dump());
    EXPECT_EQ(inner["credentialType"], "ephemeral");
    ASSERT_EQ(inner["iceServers"].size(), 1u);
    const auto username = inner["iceServers"][0].value("username", "");
    EXPECT_EQ(username.substr(username.find(':') + 1), inner["endpointId"]);
    EXPECT_EQ(inner["iceServers"][0].value("credential", ""), rest_password(secret, username));
  }
  Process dump({"/usr/bin/redis-cli", "-p", redis_port, "--no-raw", "hget", "orv:session:relayed", "record"},
               folder / "dump.log");
  ASSERT_EQ(dump.finish(10s), 0) << dump.output();
  EXPECT_NE(dump.output().find("devices"), std::string::npos) << "the session's record: " << dump.output();
  EXPECT_EQ(dump.output().find(secret), std::string::npos) << dump.output();
}

}  // namespace
