// The development signaling service's time-limited TURN credentials against a
// real coturn that takes nothing else (use-auth-secret, with the secret the
// service reads): coturn, the service and curl in the Host's namespace of a
// split network, the engine's two peers relay-only on either side of it. What
// coturn thinks of a pair of credentials is asked directly too, with TURN
// requests made by hand (turn_client.h), so that a refusal is seen to be
// coturn's and not the peers'.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media_feeds.h"
#include "media_session.h"
#include "namespace_process.h"
#include "session_events.h"
#include "split_network.h"
#include "turn_client.h"
#include "turn_server.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string turn_url = std::string("turn:") + SplitNetwork::host_address + ":" +
                             std::to_string(TurnServer::port) + "?transport=udp";
const std::string service_listen = std::string(SplitNetwork::host_address) + ":47813";

// Writes `text` to a new file only its owner may read.
bool write_private(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

std::string random_secret() {
  std::random_device source;
  std::string secret;
  for (int i = 0; i < 32; ++i) secret += "0123456789abcdef"[source() % 16];
  return secret;
}

// One pair of TURN credentials of a grant.
struct Credentials {
  std::string username, password;
};

// coturn with the shared secret and the service that mints credentials with
// it, both in the Host's namespace.
struct RelayedService {
  SplitNetwork network;
  ScratchFolder folder{"signaling-dev-turn-test"};
  std::optional<TurnServer> turn;
  std::optional<NamespaceProcess> service;

  // Starts both; the service's grants live `grant_seconds`.
  bool start(int grant_seconds) {
    if (!network.ready()) {
      ADD_FAILURE() << "cannot make the two network namespaces: " << network.problem();
      return false;
    }
    if (folder.path.empty()) return false;
    const auto secret = random_secret();
    const auto secret_file = folder.path / "turn.secret";
    const auto coturn_config = folder.path / "coturn.conf";
    if (!write_private(secret_file, secret + "\n") ||
        !write_private(coturn_config, "static-auth-secret=" + secret + "\n")) {
      ADD_FAILURE() << "cannot write the secret's files";
      return false;
    }
    turn.emplace(network, TurnServer::AuthSecret{coturn_config.string()});
    if (!turn->ready()) {
      ADD_FAILURE() << "the TURN server did not answer";
      return false;
    }
    service.emplace(network, true,
                    std::vector<std::string>{ORV_NODE, ORV_DEV_SERVICE, "--listen", service_listen, "--state",
                                             (folder.path / "state").string(), "--grant-seconds",
                                             std::to_string(grant_seconds), "--turn-url", turn_url,
                                             "--turn-secret-file", secret_file.string()},
                    folder.path / "service.log");
    if (!service->wait_for_output("orv-signaling-dev: listening", 20s)) {
      ADD_FAILURE() << "the service did not start: " << service->output();
      return false;
    }
    if (service->output().find(secret) != std::string::npos) ADD_FAILURE() << "the service printed the secret";
    return true;
  }

  // The service's answer to creating session `name` (both grants), through
  // its https interface with curl; null when refused.
  json create(const std::string& name) {
    const std::string mark = "orv-signaling-dev: administrator token ";
    const auto text = service->output();
    const auto at = text.find(mark) + mark.size();
    const auto token = text.substr(at, text.find('\n', at) - at);
    const auto answer = folder.path / (name + ".json");
    if (!network.run_in_host({"curl", "-sSf", "--max-time", "10", "--cacert", (folder.path / "state" / "ca.pem").string(),
                              "-X", "POST", "-H", "authorization: Bearer " + token, "-o", answer.string(),
                              "https://" + service_listen + "/sessions/" + name})) {
      ADD_FAILURE() << "curl could not create session " << name << "\n" << service->output();
      return nullptr;
    }
    return json::parse(file_text(answer), nullptr, false);
  }

  // What coturn answers to an allocation with `credentials`, asked from the
  // Player's namespace: 200, or its error code.
  int allocate(const Credentials& credentials) {
    int answer = -1;
    network.in_player([&] {
      answer = turn_allocate(SplitNetwork::host_address, TurnServer::port, credentials.username, credentials.password);
    });
    return answer;
  }
};

const json& grant_of(const json& session, const char* role) {
  return session[role]["signaling"]["response"]["grant"];
}

Credentials credentials_of(const json& session, const char* role) {
  const auto& server = grant_of(session, role)["iceServers"][0];
  return {server["username"], server["credential"]};
}

// The expiry a credential's username names ("EXPIRY:ID"), seconds since the epoch.
std::int64_t expiry_of(const Credentials& credentials) {
  return std::stoll(credentials.username.substr(0, credentials.username.find(':')));
}

// Both sides relay-only, each with the ICE servers of its own grant.
SessionHooks ice_of(const json& session) {
  SessionHooks hooks;
  hooks.configure = [session](json& host_config, json& player_config) {
    host_config["ice_servers"] = grant_of(session, "host")["iceServers"];
    player_config["ice_servers"] = grant_of(session, "player")["iceServers"];
  };
  return hooks;
}

const json relay_only = {{"relay_only", true}};

// The candidates a side gave its host application.
std::vector<std::string> candidates_of(HostSide& side) {
  std::vector<std::string> found;
  for (const auto& event : side.events()) {
    if (named(event, "candidate")) found.push_back(event["candidate"]);
  }
  return found;
}

// The credentials of a fresh grant get an allocation from coturn (a wrong
// password does not), and with them two relay-only peers stream pictures
// through coturn: both report the relay as their route and offered relay
// candidates only.
TEST(SignalingDevTurn, ARelayOnlySessionStreamsWithTheCredentialsOfItsGrants) {
  RelayedService relayed;
  ASSERT_TRUE(relayed.start(120));
  const auto session = relayed.create("relayed");
  ASSERT_TRUE(session.is_object());
  for (const char* role : {"host", "player"}) {
    SCOPED_TRACE(role);
    const auto credentials = credentials_of(session, role);
    EXPECT_EQ(relayed.allocate(credentials), 200);
    EXPECT_EQ(relayed.allocate({credentials.username, credentials.password + "x"}), 401);
  }

  std::optional<MediaSession> media;
  media.emplace(h264, 60000, &relayed.network, relay_only, ice_of(session));
  ASSERT_TRUE(media->start()) << media->describe_codecs();
  // Sound and pictures, as a Host sends them.
  ToneFeed tone(media->host, 1000, 500);
  PictureFeed feed(media->host, media->ledger, 320, 180, 30);
  EXPECT_TRUE(eventually([&] { return media->shown_numbers().size() >= 30; }, 20s)) << media->describe_codecs();
  EXPECT_GT(media->audio_frames.load(), 0u);
  feed.stop();
  tone.stop();
  for (auto* side : {&media->host, &media->player}) {
    const auto ready = side->wait_for_event("ready", 5s);
    ASSERT_TRUE(ready);
    EXPECT_EQ((*ready)["route"], "relay");
    const auto candidates = candidates_of(*side);
    EXPECT_FALSE(candidates.empty());
    for (const auto& candidate : candidates) EXPECT_NE(candidate.find(" typ relay"), std::string::npos) << candidate;
  }
}

// Credentials minted with a four-second grant, once that second has passed,
// are refused by coturn for a new allocation (while a fresh pair from the
// same service is not), though an allocation made with them in time is still
// refreshed and given permissions; two relay-only peers given them gather no
// candidate and each close with "PILOT_EXPIRED" when their attempt's time is
// up, not later.
TEST(SignalingDevTurn, CredentialsPastTheirExpiryAreRefusedAndThePeersCloseInTime) {
  RelayedService relayed;
  ASSERT_TRUE(relayed.start(4));
  const auto session = relayed.create("expiring");
  ASSERT_TRUE(session.is_object());
  const auto credentials = credentials_of(session, "player");
  std::optional<TurnClient> in_time;
  int allocated = -1;
  relayed.network.in_player([&] {
    in_time.emplace(SplitNetwork::host_address, TurnServer::port, credentials.username, credentials.password);
    allocated = in_time->allocate();
  });
  EXPECT_EQ(allocated, 200);
  // Past the expiry coturn compares with its clock (whole seconds).
  const auto expired_at = std::chrono::system_clock::time_point(std::chrono::seconds(expiry_of(credentials)));
  ASSERT_LT(expired_at - std::chrono::system_clock::now(), 5s);
  std::this_thread::sleep_until(expired_at + 1100ms);
  for (const char* role : {"host", "player"}) {
    EXPECT_EQ(relayed.allocate(credentials_of(session, role)), 401) << role;
  }
  if (in_time) {
    EXPECT_EQ(in_time->refresh(600), 200);
    EXPECT_EQ(in_time->permit(SplitNetwork::host_address), 200);
  }
  const auto fresh = relayed.create("fresh");
  ASSERT_TRUE(fresh.is_object());
  EXPECT_EQ(relayed.allocate(credentials_of(fresh, "player")), 200);

  constexpr int attempt_ms = 4000;
  MediaSession media(h264, attempt_ms, &relayed.network, relay_only, ice_of(session));
  const auto started = Clock::now();
  ASSERT_EQ(orv_webrtc_offer(media.player.handle(), 0), 1);
  ASSERT_EQ(orv_webrtc_open(media.player.handle(), "control", control_id), 1);
  for (auto* side : {&media.host, &media.player}) {
    SCOPED_TRACE(side == &media.host ? "host" : "player");
    const auto ended = side->wait_for([](const json& e) { return named(e, "closed") || named(e, "ready"); },
                                      std::chrono::milliseconds(attempt_ms) + 6s);
    ASSERT_TRUE(ended) << "neither closed nor ready within " << attempt_ms / 1000 + 6 << " s";
    EXPECT_EQ((*ended)["event"], "closed");
    EXPECT_EQ(ended->value("reason", ""), "PILOT_EXPIRED");
    EXPECT_EQ(candidates_of(*side), std::vector<std::string>{});
  }
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(attempt_ms) - 500ms);
}

}  // namespace
}  // namespace orv::test
