// A TURN server (Debian's coturn) for one test or benchmark, with one test
// user, listening on one address: the Host's address inside a split
// network's Host namespace, or an address of the calling process's own
// (isolated) network namespace. Or, in the Host namespace, one that takes
// only the time-limited credentials of the TURN REST scheme (use-auth-secret).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "split_network.h"

namespace orv::test {

class TurnServer {
 public:
  static constexpr int port = 3478;
  static constexpr const char* user = "orv-test";
  static constexpr const char* password = "relay-secret-for-tests";

  // Each starts the server and waits (bounded) until it answers a STUN
  // request: from the Player's namespace, or from the calling thread.
  explicit TurnServer(SplitNetwork& network);
  explicit TurnServer(const std::string& address);
  // In the Host namespace, with use-auth-secret: `config_file` is a coturn
  // configuration file of the test's own (mode 0600) holding the line
  // "static-auth-secret=SECRET", so that the secret is on no command line.
  struct AuthSecret {
    std::string config_file;
  };
  TurnServer(SplitNetwork& network, const AuthSecret& secret);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  bool ready() const { return ready_; }
  // The "ice_servers" entry of a peer configuration naming this server.
  nlohmann::json ice_server() const;

 private:
  using Start = std::function<pid_t(const std::vector<std::string>&)>;
  using Probe = std::function<void(const std::function<void()>&)>;
  void launch(const Start& start, const Probe& probe_from, const std::vector<std::string>& authentication);

  std::string address_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace orv::test
