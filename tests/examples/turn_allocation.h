// A TURN Allocate request (UDP relay) made by hand with long-term
// credentials, as any TURN client makes it: the server's own answer to a
// username and password, for tests that hold credentials against a real
// TURN server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace orv::test {

// Asks the TURN server at `address`:`port` (UDP, IPv4) for an allocation with
// `username` and `password`, after the challenge that names its realm and
// nonce; each answer is waited for at most `limit`. Answers 200 when the
// server allocated, the error code it answered with otherwise (401 for
// credentials it refuses), or -1 when it did not answer or answered
// something else.
int turn_allocate(const std::string& address, std::uint16_t port, const std::string& username,
                  const std::string& password, std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace orv::test
