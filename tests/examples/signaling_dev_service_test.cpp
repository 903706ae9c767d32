// The development signaling service (examples/signaling-dev) on its own: the
// certificates it makes (checked with the openssl program), its static web
// folder (asked with curl, which verifies the service against its CA), and
// its grants, which liborv-signaling built for that service must accept.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv/signaling.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Listens where the library under test expects the service (ORV_DEV_SERVICE_URL)
// as far as the port goes, on the loopback; the URL names the public address.
const std::string public_host = ORV_DEV_SERVICE_PUBLIC;
const std::string port = ORV_DEV_SERVICE_PORT;
const std::string loopback_url = "https://127.0.0.1:" + port;

struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "signaling-dev-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `command` (absolute path first) with its output in `log`.
pid_t start(const std::vector<std::string>& command, const fs::path& log) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits at most `limit` for the program `pid` (started with its output in
// `log`) to end: its exit status and output.
std::pair<int, std::string> finish(pid_t pid, const fs::path& log, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return {-1, "timed out"};
    }
    std::this_thread::sleep_for(20ms);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), file_text(log)};
}

// Runs `command` to its end, at most `limit`: its exit status and output.
std::pair<int, std::string> run(const std::vector<std::string>& command, const fs::path& log,
                                std::chrono::seconds limit = 20s) {
  return finish(start(command, log), log, limit);
}

// The service, listening on the loopback with its state in `state` and any
// `extra` options; stopped and reaped with the object.
class Service {
 public:
  Service(const fs::path& folder, const fs::path& state, const std::vector<std::string>& extra = {})
      : log_(folder / "service.log"), ca_(state / "ca.pem") {
    std::vector<std::string> command = {ORV_NODE, ORV_DEV_SERVICE, "--listen", "127.0.0.1:" + port, "--public",
                                        public_host, "--state", state.string()};
    command.insert(command.end(), extra.begin(), extra.end());
    fs::remove(log_);  // the last service's "listening" must not count
    pid_ = start(command, log_);
  }
  ~Service() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool listening() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (file_text(log_).find("orv-signaling-dev: listening") != std::string::npos) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Whether the process has ended (reaped here, once).
  bool exited() {
    if (ended_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ended_ = true;
    return true;
  }
  std::string output() const { return file_text(log_); }
  const fs::path& ca() const { return ca_; }
  // The administrator token the service printed at start (empty if none).
  std::string token() const {
    const std::string mark = "orv-signaling-dev: administrator token ";
    const auto text = output();
    const auto at = text.find(mark);
    if (at == std::string::npos) return "";
    return text.substr(at + mark.size(), text.find('\n', at) - at - mark.size());
  }

  // curl's answer to a request: the HTTP status (0 when curl failed) and the
  // body. `extra` are more curl options (headers, a request target).
  std::pair<int, std::string> request(const std::string& method, const std::string& path, const fs::path& folder,
                                      const std::vector<std::string>& extra = {}) const {
    const auto body = folder / "body";
    fs::remove(body);
    std::vector<std::string> command = {"/usr/bin/curl", "-sS", "--max-time", "10", "--path-as-is", "--cacert",
                                        ca_.string(), "-X", method, "-o", body.string(), "-w", "%{http_code}"};
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(loopback_url + path);
    const auto [status, output] = run(command, folder / "curl.log");
    if (status != 0) return {0, output};
    return {std::stoi(output), file_text(body)};
  }

 private:
  fs::path log_, ca_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

struct SignalingDevService : ::testing::Test {
  TemporaryFolder folder;
  fs::path web;
  std::optional<Service> service;

  void SetUp() override {
    ASSERT_FALSE(folder.path.empty());
    web = folder.path / "web";
    fs::create_directories(web / "sub");
    std::ofstream(web / "index.html") << "the index";
    std::ofstream(web / "page.txt") << "a page";
    std::ofstream(folder.path / "secret.txt") << "the secret";
    fs::create_symlink(folder.path / "secret.txt", web / "link.txt");
    std::ofstream(web / ".hidden.txt") << "the secret";
    fs::create_directories(web / ".git");
    std::ofstream(web / ".git" / "config") << "the secret";
    std::ofstream(web / "sub" / ".env") << "the secret";
    fs::create_directories(web / ".state");
    std::ofstream(web / ".state" / "ca.key") << "the secret";
    fs::create_directory_symlink(web / ".state", web / "state-link");
    service.emplace(folder.path, folder.path / "state", std::vector<std::string>{"--web", web.string()});
    ASSERT_TRUE(service->listening()) << service->output();
  }

  // Stops the service and starts it again with these options (and the same state).
  void restart(const std::vector<std::string>& extra) {
    service.reset();
    service.emplace(folder.path, folder.path / "state", extra);
  }

  // Creates session `name` (with `query`): the service's answer, null when refused.
  json create(const std::string& name, const std::string& query = "") {
    const auto [status, answer] = service->request("POST", "/sessions/" + name + query, folder.path, admin());
    if (status != 200) return nullptr;
    return json::parse(answer, nullptr, false);
  }

  // The curl options that present the administrator token.
  std::vector<std::string> admin() const { return {"-H", "authorization: Bearer " + service->token()}; }

  // Plays `steps` with tests/services/signal_script.js: the results, one per
  // step (null when the script failed, with its output in `problem`).
  json script(const json& steps, std::string& problem) { return script_results(script_start(steps, "script"), problem); }

  // The same in two halves, for a script that runs while the test goes on:
  // started with its output in `name`.log, then waited for.
  std::pair<pid_t, fs::path> script_start(const json& steps, const std::string& name) {
    const json config = {{"url", loopback_url}, {"ca", service->ca().string()}, {"steps", steps}};
    const auto log = folder.path / (name + ".log");
    return {start({ORV_NODE, ORV_SIGNAL_SCRIPT, config.dump()}, log), log};
  }
  json script_results(const std::pair<pid_t, fs::path>& started, std::string& problem) {
    const auto [status, output] = finish(started.first, started.second, 45s);
    const auto answer = json::parse(output, nullptr, false);
    if (status != 0 || !answer.is_object() || !answer.contains("results")) {
      problem = output;
      return nullptr;
    }
    return answer["results"];
  }
};

const json& token_of(const json& grant) { return grant["signaling"]["response"]["grant"]["token"]; }

// Whether the signaling library takes `config` (a grant's "signaling" part).
bool accepted(const json& config) {
  const auto text = config.dump();
  orv_signaling_callbacks callbacks{[](void*, const char*, size_t) {}};
  void* handle = orv_signaling_create(text.data(), static_cast<std::uint32_t>(text.size()), callbacks, nullptr);
  if (handle != nullptr) orv_signaling_destroy(handle);
  return handle != nullptr;
}

json candidate_send(const json& grant, const std::string& id) {
  return {{"messageId", id},
          {"generation", grant["signaling"]["response"]["grant"]["generation"]},
          {"type", "candidate"},
          {"payload",
           {{"transport_version", 10}, {"transport_epoch", 1}, {"negotiation_epoch", 1},
            {"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}, {"mid", "0"}, {"mline", 0}}}};
}

// A request target the service cannot use (absolute form, a bad port, no
// path) is answered with 400, and the service goes on answering.
TEST_F(SignalingDevService, AnswersMalformedRequestsWith400AndStaysUp) {
  const char* targets[] = {
      "http://x:99999/", "http://x:99999/sessions/demo", "https://127.0.0.1/sessions/demo/host", "*", "x",
  };
  for (const char* target : targets) {
    for (const char* method : {"GET", "POST"}) {
      const auto [status, body] = service->request(method, "/", folder.path, {"--request-target", target});
      EXPECT_EQ(status, 400) << method << " " << target << ": " << body;
      const auto [still, index] = service->request("GET", "/", folder.path);
      ASSERT_EQ(still, 200) << "after " << method << " " << target << ": " << index << "\n" << service->output();
    }
  }
  EXPECT_FALSE(service->exited()) << service->output();
}

TEST_F(SignalingDevService, MakesItsCertificatesWithKeysForItsOwnerOnly) {
  const auto state = folder.path / "state";
  for (const char* key : {"ca.key", "server.key"}) {
    struct stat info {};
    ASSERT_EQ(::stat((state / key).c_str(), &info), 0) << key;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
  }
  const auto [verified, verify_output] =
      run({"/usr/bin/openssl", "verify", "-CAfile", (state / "ca.pem").string(), (state / "server.pem").string()},
          folder.path / "openssl.log");
  EXPECT_EQ(verified, 0) << verify_output;
  for (const auto& [option, name] : std::vector<std::pair<std::string, std::string>>{
           {"-checkip", public_host}, {"-checkhost", public_host}, {"-checkip", "127.0.0.1"}}) {
    const auto [status, output] = run({"/usr/bin/openssl", "x509", "-in", (state / "server.pem").string(), "-noout",
                                       option, name},
                                      folder.path / "openssl.log");
    EXPECT_EQ(status, 0);
    EXPECT_NE(output.find(" does match certificate"), std::string::npos) << option << " " << name << ": " << output;
  }
}

TEST_F(SignalingDevService, ServesOnlyTheFilesOfItsWebFolder) {
  struct Case {
    const char* path;
    int status;
    const char* body;  // expected exactly when status is 200
  };
  const Case cases[] = {
      {"/", 200, "the index"},
      {"/page.txt", 200, "a page"},
      {"/nothing-here", 404, nullptr},
      {"/sub/", 404, nullptr},
      {"/../secret.txt", 403, nullptr},
      {"/%2e%2e/secret.txt", 403, nullptr},
      {"/sub/..%2f..%2fsecret.txt", 403, nullptr},
      {"/link.txt", 403, nullptr},
      {"/page.txt%00.html", 403, nullptr},
      {"/.hidden.txt", 404, nullptr},
      {"/%2ehidden.txt", 404, nullptr},
      {"/.git/config", 404, nullptr},
      {"/sub/.env", 404, nullptr},
      {"/state-link/ca.key", 404, nullptr},
  };
  for (const auto& c : cases) {
    const auto [status, body] = service->request("GET", c.path, folder.path);
    EXPECT_EQ(status, c.status) << c.path << ": " << body;
    if (c.body != nullptr) {
      EXPECT_EQ(body, c.body) << c.path;
    }
    EXPECT_EQ(body.find("the secret"), std::string::npos) << c.path;
  }
}

// Each grant is what orv_signaling_create of that side takes (the library built
// for this service accepts both, and refuses the Host's grant given as the
// Player's configuration), and every grant of a session carries one binding.
TEST_F(SignalingDevService, HandsOutGrantsTheSignalingLibraryAccepts) {
  const auto [created, answer] =
      service->request("POST", "/sessions/demo?width=640&height=360&input=1", folder.path, admin());
  ASSERT_EQ(created, 200) << answer;
  const auto session = json::parse(answer, nullptr, false);
  ASSERT_TRUE(session.is_object()) << answer;
  std::this_thread::sleep_for(5ms);  // a later grant: its clock has moved on
  const auto [fetched, player_text] = service->request("GET", "/sessions/demo/player", folder.path);
  ASSERT_EQ(fetched, 200) << player_text;
  const auto player = json::parse(player_text, nullptr, false);
  ASSERT_TRUE(player.is_object()) << player_text;
  EXPECT_EQ(player["binding"]["media"]["width"], 640);
  EXPECT_EQ(player["binding"]["scopes"], json::array({"audio", "screen", "input"}));
  // Both sides complete the same binding, whenever they fetched their grant.
  EXPECT_EQ(session["host"]["binding"], session["player"]["binding"]);
  EXPECT_EQ(player["binding"], session["host"]["binding"]);

  EXPECT_TRUE(accepted(session["host"]["signaling"]));
  EXPECT_TRUE(accepted(session["player"]["signaling"]));
  EXPECT_TRUE(accepted(player["signaling"]));
  // Without a TURN server: no ICE servers, nothing that expires.
  const auto& plain = player["signaling"]["response"]["grant"];
  EXPECT_EQ(plain["iceServers"], json::array());
  EXPECT_EQ(plain["credentialType"], "stun_only");
  EXPECT_TRUE(plain.contains("iceExpiresAt") && plain["iceExpiresAt"].is_null()) << plain.dump();
  auto swapped = session["host"]["signaling"];
  swapped["role"] = "player";
  EXPECT_FALSE(accepted(swapped));

  struct Refusal {
    const char* method;
    const char* path;
    int status;
  };
  const Refusal refusals[] = {
      {"GET", "/sessions/unknown/host", 404},
      {"POST", "/sessions/odd?width=641", 400},
      {"POST", "/sessions/fast?fps=61", 400},
      {"GET", "/sessions/demo", 405},
      {"POST", "/sessions/demo/host", 405},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(service->request(r.method, r.path, folder.path, admin()).first, r.status) << r.path;
  }
}

// The service relays only well-formed signals in their direction (an offer
// from the Player, an answer from the Host) and refuses the rest with
// "success": false, asked through Node's own socket.io-client.
TEST_F(SignalingDevService, RelaysOnlyWellFormedSignalsInTheirDirection) {
  const auto [created, answer] = service->request("POST", "/sessions/signals", folder.path, admin());
  ASSERT_EQ(created, 200) << answer;
  const auto session = json::parse(answer);
  const auto generation = session["player"]["signaling"]["response"]["grant"]["generation"];
  const auto send = [&](const std::string& type, const json& payload) {
    return json{{"messageId", "m-" + type}, {"generation", generation}, {"type", type}, {"payload", payload}};
  };
  const json offer = {{"transport_version", 10}, {"transport_epoch", 1}, {"negotiation_epoch", 1},
                      {"type", "offer"},         {"sdp", "v=0\r\n"}};
  const json candidate = {{"transport_version", 10}, {"transport_epoch", 1}, {"negotiation_epoch", 1},
                          {"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}, {"mid", "0"}, {"mline", 0}};
  struct Case {
    const char* name;
    json call;
    bool accepted;
  };
  auto answer_payload = offer;
  answer_payload["type"] = "answer";
  auto extra_member = candidate;
  extra_member["ice_ufrag"] = "x";
  auto other_epoch = offer;
  other_epoch["transport_epoch"] = 2;
  auto old_revision = candidate;
  old_revision["transport_version"] = 9;
  auto wrong_generation = send("candidate", candidate);
  wrong_generation["generation"] = 2;
  const std::vector<Case> cases = {
      {"an offer", send("offer", offer), true},
      {"a candidate", send("candidate", candidate), true},
      {"a cancel", send("cancel", {{"transport_version", 10}, {"transport_epoch", 1}}), true},
      {"an answer from the Player", send("answer", answer_payload), false},
      {"a candidate with an extra member", send("candidate", extra_member), false},
      {"another transport epoch", send("offer", other_epoch), false},
      {"another contract revision", send("candidate", old_revision), false},
      {"another generation", wrong_generation, false},
      {"an unknown type", send("hello", json::object()), false},
      {"a cancel with a negotiation epoch",
       send("cancel", {{"transport_version", 10}, {"transport_epoch", 1}, {"negotiation_epoch", 1}}), false},
  };
  json calls = json::array();
  for (const auto& c : cases) calls.push_back(c.call);
  const json config = {{"url", loopback_url},
                       {"ca", service->ca().string()},
                       {"token", session["player"]["signaling"]["response"]["grant"]["token"]},
                       {"calls", calls}};
  const auto [status, output] = run({ORV_NODE, ORV_SIGNAL_SENDER, config.dump()}, folder.path / "sender.log");
  ASSERT_EQ(status, 0) << output;
  const auto result = json::parse(output, nullptr, false);
  ASSERT_TRUE(result.is_object() && result.contains("success")) << output;
  ASSERT_EQ(result["success"].size(), cases.size()) << output;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(result["success"][i], cases[i].accepted) << cases[i].name;
  }
}

// A session lives as long as the last grant handed out for it: then it is
// gone (no grant, its room closed). A room keeps at most 64 undelivered
// messages for an endpoint (what one sync answer may carry), and a connection
// may not flood the service with calls; both are refused in the answer.
TEST_F(SignalingDevService, BoundsSessionsBacklogsAndCallRates) {
  restart({"--grant-seconds", "2"});
  ASSERT_TRUE(service->listening()) << service->output();
  const auto shortLived = create("short");
  ASSERT_TRUE(shortLived.is_object());
  const auto backlog = create("backlog");
  ASSERT_TRUE(backlog.is_object());
  std::string problem;
  const auto results = script(json::array({
                                  {{"op", "connect"}, {"as", "host"}, {"token", token_of(shortLived["host"])}},
                                  {{"op", "connect"}, {"as", "b"}, {"token", token_of(backlog["host"])}},
                                  {{"op", "call"}, {"as", "b"}, {"name", "join"}, {"payload", json::object()}},
                                  {{"op", "call"},
                                   {"as", "b"},
                                   {"name", "send"},
                                   {"payload", candidate_send(backlog["host"], "m-1")},
                                   {"count", 70}},
                                  {{"op", "call"},
                                   {"as", "b"},
                                   {"name", "ack"},
                                   {"payload", {{"messageId", "m-1"}, {"generation", 1}}},
                                   {"count", 1000}},
                                  {{"op", "sleep"}, {"ms", 3500}},
                                  {{"op", "events"}, {"as", "host"}},
                              }),
                              problem);
  ASSERT_TRUE(results.is_array()) << problem;
  EXPECT_EQ(results[0], "connected");
  EXPECT_EQ(results[1], "connected");
  EXPECT_EQ(results[3]["accepted"], 64) << results[3];
  EXPECT_EQ(results[3]["refused"], json::array({"backlog full: the peer has 64 undelivered messages"})) << results[3];
  EXPECT_LT(results[4]["accepted"].get<int>(), 1000) << results[4];
  EXPECT_EQ(results[4]["refused"], json::array({"too many calls: at most 200 at once, then 50 a second"}))
      << results[4];
  EXPECT_EQ(results[6], json::array({"signaling:closed", "disconnect"})) << "the expired session's room";
  EXPECT_EQ(service->request("GET", "/sessions/short/player", folder.path).first, 404);
  EXPECT_FALSE(service->exited()) << service->output();
}

// A grant is good until it expires: a connection or a join with an expired
// grant is refused (while the session lives on through the other side's newer
// grants). A second connection for a side that is connected is refused, and
// the first one keeps the side.
TEST_F(SignalingDevService, RefusesExpiredGrantsAndASecondConnectionOfASide) {
  restart({"--grant-seconds", "3"});
  ASSERT_TRUE(service->listening()) << service->output();
  const auto t0 = std::chrono::steady_clock::now();
  const auto session = create("late");
  ASSERT_TRUE(session.is_object());
  const auto& player = token_of(session["player"]);
  const auto& host = token_of(session["host"]);
  std::string problem;
  const auto first = script(json::array({
                                {{"op", "connect"}, {"as", "p1"}, {"token", player}},
                                {{"op", "call"}, {"as", "p1"}, {"name", "join"}, {"payload", json::object()}},
                                {{"op", "connect"}, {"as", "p2"}, {"token", player}},
                                {{"op", "connect"}, {"as", "h"}, {"token", host}},
                                {{"op", "call"}, {"as", "h"}, {"name", "join"}, {"payload", json::object()}},
                                {{"op", "call"}, {"as", "h"}, {"name", "send"},
                                 {"payload", candidate_send(session["host"], "m-1")}},
                                {{"op", "sleep"}, {"ms", 300}},
                                {{"op", "events"}, {"as", "p1"}},
                            }),
                            problem);
  ASSERT_TRUE(first.is_array()) << problem;
  EXPECT_EQ(first[0], "connected");
  EXPECT_EQ(first[1]["accepted"], 1);
  EXPECT_EQ(first[2], "refused: already connected");
  EXPECT_EQ(first[7], json::array({"signaling:message"})) << "the first connection keeps the Player's side";
  ASSERT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "too slow to see the grants expire in order";

  // A Player connected in time joins after its grant expired (at t0 + 3 s);
  // the Host's newer grants keep the session meanwhile.
  const auto late = script_start(json::array({
                                     {{"op", "connect"}, {"as", "p"}, {"token", player}},
                                     {{"op", "sleep"}, {"ms", 2500}},
                                     {{"op", "call"}, {"as", "p"}, {"name", "join"}, {"payload", json::object()}},
                                     {{"op", "connect"}, {"as", "again"}, {"token", player}},
                                     {{"op", "connect"}, {"as", "h"}, {"token", host}},
                                 }),
                                 "late");
  for (const auto at : {2000ms, 4000ms}) {
    std::this_thread::sleep_until(t0 + at);
    EXPECT_EQ(service->request("GET", "/sessions/late/host", folder.path).first, 200);
  }
  const auto results = script_results(late, problem);
  ASSERT_TRUE(results.is_array()) << problem;
  EXPECT_EQ(results[0], "connected") << "connected before the grant expired";
  EXPECT_EQ(results[2]["accepted"], 0) << results[2];
  EXPECT_EQ(results[2]["refused"], json::array({"expired"})) << results[2];
  EXPECT_EQ(results[3], "refused: expired");
  EXPECT_EQ(results[4], "connected") << "the session lives while a grant of it does";
}

// Only who holds the administrator token the service printed at start may
// create (or replace, which closes) a session, and no request from another
// origin (a page elsewhere in a browser that trusts the CA) is taken.
TEST_F(SignalingDevService, CreatesSessionsOnlyForTheAdministratorOfItsOwnOrigin) {
  const auto token = service->token();
  EXPECT_GE(token.size(), 32u) << service->output();
  const std::string own = "https://" + public_host + ":" + port;
  struct Case {
    const char* what;
    const char* method;
    std::string path;
    std::vector<std::string> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"no credential", "POST", "/sessions/a", {}, 401},
      {"a wrong token", "POST", "/sessions/a", {"-H", "authorization: Bearer " + token + "x"}, 401},
      {"the token as a query", "POST", "/sessions/a?token=" + token, {}, 401},
      {"another origin", "POST", "/sessions/a", {"-H", "authorization: Bearer " + token, "-H", "origin: https://evil.example"},
       403},
      {"a cross-site fetch", "POST", "/sessions/a",
       {"-H", "authorization: Bearer " + token, "-H", "sec-fetch-site: cross-site"}, 403},
      {"a grant for another origin", "GET", "/sessions/a/player", {"-H", "origin: https://evil.example"}, 403},
      {"the administrator", "POST", "/sessions/a", {"-H", "authorization: Bearer " + token}, 200},
      {"the administrator on the own origin", "POST", "/sessions/b",
       {"-H", "authorization: Bearer " + token, "-H", "origin: " + own}, 200},
      {"a grant for the own origin", "GET", "/sessions/b/player", {"-H", "origin: " + own}, 200},
  };
  for (const auto& c : cases) {
    const auto [status, body] = service->request(c.method, c.path, folder.path, c.headers);
    EXPECT_EQ(status, c.status) << c.what << ": " << body.substr(0, 200);
  }
}

// The CA the service asks users to trust signs for the service's own names
// and addresses only (critical name constraints, which openssl enforces on a
// certificate for another name made with the CA's own key), and lives weeks,
// not years.
TEST_F(SignalingDevService, ConstrainsItsAuthorityToItsOwnNamesAndAShortLife) {
  const auto state = folder.path / "state";
  const auto openssl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/usr/bin/openssl"};
    command.insert(command.end(), args.begin(), args.end());
    return run(command, folder.path / "openssl.log");
  };
  const auto [shown, extension] = openssl({"x509", "-in", (state / "ca.pem").string(), "-noout", "-ext", "nameConstraints"});
  EXPECT_EQ(shown, 0) << extension;
  EXPECT_NE(extension.find("X509v3 Name Constraints: critical"), std::string::npos) << extension;
  for (const std::string& name : std::vector<std::string>{"DNS:localhost", "DNS:" + public_host, "IP:127.0.0.1/255.255.255.255",
                                 "IP:" + public_host + "/255.255.255.255"}) {
    EXPECT_NE(extension.find(name), std::string::npos) << name << " in " << extension;
  }
  EXPECT_EQ(extension.find("Excluded"), std::string::npos) << extension;
  // Less than 32 days left (the openssl program's own reading of notAfter).
  const auto [lasting, end_text] = openssl({"x509", "-in", (state / "ca.pem").string(), "-noout", "-checkend", "2764800"});
  EXPECT_EQ(lasting, 1) << end_text;

  // The CA's own key signs a server certificate for another name: not valid.
  const auto other = folder.path / "other";
  const auto [requested, request_text] =
      openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               other.string() + ".key", "-out", other.string() + ".csr", "-subj", "/CN=other", "-addext",
               "subjectAltName=DNS:bank.example"});
  ASSERT_EQ(requested, 0) << request_text;
  const auto [signed_, sign_text] =
      openssl({"x509", "-req", "-in", other.string() + ".csr", "-CA", (state / "ca.pem").string(), "-CAkey",
               (state / "ca.key").string(), "-copy_extensions", "copy", "-days", "1", "-out", other.string() + ".pem"});
  ASSERT_EQ(signed_, 0) << sign_text;
  const auto [verified, verify_text] =
      openssl({"verify", "-CAfile", (state / "ca.pem").string(), other.string() + ".pem"});
  EXPECT_NE(verified, 0) << verify_text;
  EXPECT_NE(verify_text.find("permitted subtree violation"), std::string::npos) << verify_text;
}

// The service does not start with a key others may read, nor with its state
// folder (the CA's key) inside the folder it serves.
TEST_F(SignalingDevService, RefusesToStartWithItsKeysExposed) {
  const auto state = folder.path / "state";
  struct Case {
    const char* what;
    fs::path state;
    fs::perms key_mode;
    const char* message;
  };
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const Case cases[] = {
      {"a CA key others may read", state, owner | fs::perms::group_read, "ca.key"},
      {"a server key others may read", state, owner | fs::perms::others_read, "server.key"},
      {"the state inside the web folder", web / "state", owner, "--state"},
      {"the state as the web folder", web, owner, "--state"},
  };
  for (const auto& c : cases) {
    service.reset();
    fs::permissions(state / "ca.key", owner);
    fs::permissions(state / "server.key", owner);
    if (c.key_mode != owner) fs::permissions(state / c.message, c.key_mode);
    service.emplace(folder.path, c.state, std::vector<std::string>{"--web", web.string()});
    EXPECT_FALSE(service->listening()) << c.what;
    EXPECT_TRUE(service->exited()) << c.what;
    EXPECT_NE(service->output().find(c.message), std::string::npos) << c.what << ": " << service->output();
  }
  service.reset();
  fs::permissions(state / "ca.key", owner);
  fs::permissions(state / "server.key", owner);
  service.emplace(folder.path, state, std::vector<std::string>{"--web", web.string()});
  EXPECT_TRUE(service->listening()) << service->output();
}

// The password of the TURN REST scheme, computed here with OpenSSL:
// base64(HMAC-SHA1(secret, username)).
std::string rest_password(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &size);
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), mac, size)));
  return text;
}

// Milliseconds since the epoch of a time stamp "YYYY-MM-DDTHH:MM:SS.mmmZ"; -1 otherwise.
std::int64_t epoch_ms(const json& stamp) {
  if (!stamp.is_string()) return -1;
  std::tm parts{};
  int ms = -1;
  char zone = 0;
  if (std::sscanf(stamp.get<std::string>().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &ms, &zone) != 8 || zone != 'Z') {
    return -1;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&parts)) * 1000 + ms;
}

// Writes `text` into `path` with `mode`.
void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// With a TURN server, each grant names it with credentials of the TURN REST
// scheme for its endpoint ("EXPIRY:ENDPOINT", the password the HMAC of the
// shared secret) that expire with the grant, at its last whole second; the
// library accepts those grants, and the secret shows nowhere in the output.
TEST_F(SignalingDevService, MintsTurnCredentialsThatExpireWithEachGrant) {
  const std::string secret = "a-shared-secret-of-this-test-0123456789";
  const auto secret_file = folder.path / "turn.secret";
  write_file(secret_file, secret + "\n", fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::string> urls = {"turn:127.0.0.1:3478?transport=udp", "turns:relay.test:5349?transport=tcp"};
  restart({"--grant-seconds", "30", "--turn-url", urls[0], "--turn-url", urls[1], "--turn-secret-file",
           secret_file.string()});
  ASSERT_TRUE(service->listening()) << service->output();
  const auto before_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  const auto session = create("relayed");
  ASSERT_TRUE(session.is_object());
  const auto [fetched, player_text] = service->request("GET", "/sessions/relayed/player", folder.path);
  ASSERT_EQ(fetched, 200) << player_text;
  const auto after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();

  for (const auto& grant : {session["host"], session["player"], json::parse(player_text)}) {
    const auto& inner = grant["signaling"]["response"]["grant"];
    SCOPED_TRACE(inner.dump());
    EXPECT_TRUE(accepted(grant["signaling"]));
    EXPECT_EQ(inner["credentialType"], "ephemeral");
    ASSERT_EQ(inner["iceServers"].size(), 1u);
    const auto& server = inner["iceServers"][0];
    EXPECT_EQ(server["urls"], json(urls));
    const auto username = server.value("username", "");
    const auto colon = username.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(username.substr(colon + 1), inner["endpointId"]);
    const auto expiry_ms = std::stoll(username.substr(0, colon)) * 1000;
    const auto grant_expiry_ms = epoch_ms(inner["expiresAt"]);
    EXPECT_LE(expiry_ms, grant_expiry_ms);
    EXPECT_GT(expiry_ms + 1000, grant_expiry_ms);
    EXPECT_GE(grant_expiry_ms, before_ms + 30000);
    EXPECT_LE(grant_expiry_ms, after_ms + 30000);
    EXPECT_EQ(epoch_ms(inner["iceExpiresAt"]), expiry_ms);
    EXPECT_EQ(server.value("credential", ""), rest_password(secret, username));
  }
  EXPECT_EQ(service->output().find(secret), std::string::npos) << service->output();
}

// The service does not start with a TURN secret others may read, with half
// of the TURN options, with a URL the library would refuse or with a secret
// too short to be one; it says why without showing the secret.
TEST_F(SignalingDevService, RefusesTurnOptionsThatWouldExposeOrBreakTheCredentials) {
  const std::string secret = "another-shared-secret-of-this-test";
  const auto secret_file = folder.path / "turn.secret";
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const std::string url = "turn:127.0.0.1:3478";
  struct Case {
    const char* what;
    std::string content;
    fs::perms mode;
    std::vector<std::string> options;  // the secret file's path is added after --turn-secret-file
    const char* message;
  };
  const Case cases[] = {
      {"a secret its group may read", secret, owner | fs::perms::group_read, {"--turn-url", url, "--turn-secret-file"},
       "may be read by others (mode 640)"},
      {"a secret anyone may read", secret, owner | fs::perms::others_read, {"--turn-url", url, "--turn-secret-file"},
       "may be read by others (mode 604)"},
      {"a URL without the secret", secret, owner, {"--turn-url", url}, "--turn-url needs --turn-secret-file"},
      {"the secret without a URL", secret, owner, {"--turn-secret-file"}, "needs at least one --turn-url"},
      {"a URL of another scheme", secret, owner, {"--turn-url", "http://127.0.0.1:3478", "--turn-secret-file"},
       "needs a turn: or turns: URL"},
      {"a URL with a user part", secret, owner, {"--turn-url", "turn:me@127.0.0.1:3478", "--turn-secret-file"},
       "without \"@\""},
      {"a secret too short", "short", owner, {"--turn-url", url, "--turn-secret-file"}, "16..1024 visible ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.reset();
    fs::remove(secret_file);
    write_file(secret_file, c.content + "\n", c.mode);
    auto options = c.options;
    if (options.back() == "--turn-secret-file") options.push_back(secret_file.string());
    service.emplace(folder.path, folder.path / "state", options);
    EXPECT_FALSE(service->listening());
    EXPECT_TRUE(service->exited());
    EXPECT_NE(service->output().find(c.message), std::string::npos) << service->output();
    EXPECT_EQ(service->output().find(secret), std::string::npos) << service->output();
  }
  // The same secret file, once only its owner may read it, is taken.
  service.reset();
  write_file(secret_file, secret + "\n", owner);
  service.emplace(folder.path, folder.path / "state",
                  std::vector<std::string>{"--turn-url", url, "--turn-secret-file", secret_file.string()});
  EXPECT_TRUE(service->listening()) << service->output();
}

}  // namespace
