// A TURN client made by hand (UDP, IPv4, long-term credentials), as any TURN
// client speaks: the server's own answers to a username and password, for
// tests that hold credentials against a real TURN server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::test {

// One client socket towards the TURN server at `address`:`port`, with one
// username and password. Each request's answer is waited for at most
// `limit`. Every request answers 200 for success, the error code the server
// answered with otherwise (401 for credentials it refuses), or -1 when it
// did not answer or answered something else.
class TurnClient {
 public:
  TurnClient(const std::string& address, std::uint16_t port, std::string username, std::string password,
             std::chrono::milliseconds limit = std::chrono::seconds(2));
  ~TurnClient();
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Allocate (a UDP relay), after the challenge that names the realm and
  // the nonce; the key they give signs this client's later requests.
  int allocate();
  // Refresh of the allocation for `seconds`, signed as the allocation was.
  int refresh(std::uint32_t seconds);
  // CreatePermission for the IPv4 address `peer`, signed as the allocation was.
  int permit(const std::string& peer);

 private:
  std::vector<std::uint8_t> key() const;

  int fd_ = -1;
  std::string username_, password_, realm_, nonce_;
};

// A new client's allocation: what `TurnClient::allocate` answers.
int turn_allocate(const std::string& address, std::uint16_t port, const std::string& username,
                  const std::string& password, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace orv::test
