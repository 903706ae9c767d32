// The Host's side of the rendezvous before a session: a listening socket
// that takes only a connection which gives the pairing code. Several
// connections may wait at once, each with a deadline for its first line
// {"type": "pair", "code": "..."}; the Host says nothing on a connection
// before its code matched, so a stranger who connects first learns nothing
// and blocks nobody. A wrong code is answered {"type": "refused"} and its
// connection closed; three wrong codes end the pairing. Anything else (no
// line in time, not JSON, another type, a line too long) closes that
// connection without counting.
//
// Threads: the main thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "rendezvous.h"
#include "socket_wait.h"
#include "stop_signal.h"

namespace orv::stream {

class PairingDoor {
 public:
  static constexpr std::size_t max_waiting = 8;                // connections waiting for their code
  static constexpr std::chrono::seconds line_limit{10};        // for the pairing line
  static constexpr std::size_t max_pairing_line = 1024;
  static constexpr int wrong_codes_allowed = 2;                // the third ends the pairing

  // Listens on `at`; nothing (and `problem` set) when it cannot.
  static std::optional<PairingDoor> open(const Endpoint& at, std::string& problem);

  enum class End { paired, stopped, timed_out, wrong_codes };
  struct Outcome {
    End end = End::timed_out;
    std::optional<Rendezvous> rendezvous;  // when paired
  };
  // Waits for a connection giving `code`, at most `limit` (none: no limit),
  // saying on the terminal what happens to every other connection.
  Outcome pair(const std::string& code, std::optional<std::chrono::milliseconds> limit, const StopSignal& stop);

 private:
  explicit PairingDoor(Descriptor listener) : listener_(std::move(listener)) {}
  Descriptor listener_;
};

}  // namespace orv::stream
