// A TURN server (Debian's coturn) for one test, listening on the Host's
// address inside the split network's Host namespace, with one test user.
#pragma once

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

#include "split_network.h"

namespace orv::test {

class TurnServer {
 public:
  static constexpr int port = 3478;
  static constexpr const char* user = "orv-test";
  static constexpr const char* password = "relay-secret-for-tests";

  // Starts the server and waits (bounded) until it answers a STUN request
  // sent from the Player's namespace.
  explicit TurnServer(SplitNetwork& network);
  ~TurnServer();
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  bool ready() const { return ready_; }
  // The "ice_servers" entry of a peer configuration naming this server.
  nlohmann::json ice_server() const;

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace orv::test
