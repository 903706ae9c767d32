/*
 * A poll loop on one thread admits one Player. open() makes a non-blocking listening socket, and
 * pair() watches it together with the stop signal and the connections that have not yet given
 * their code. Bytes gather in a buffer per connection until a newline ends the first line, which
 * is then judged. The matching connection's socket moves into a Rendezvous; the others close with
 * the local list when pair() returns.
 */
#include "pairing_door.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "modes.h"
#include "pairing_code.h"

namespace orv::stream {
namespace {

using Clock = std::chrono::steady_clock;

// A connection that has not yet given its code.
struct Waiting {
  Descriptor socket;
  std::string peer;
  std::string buffer;
  Clock::time_point deadline;
};

// Stays "?" when the peer's address cannot be read, for instance because it has already
// disconnected.
std::string peer_of(int fd) {
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  char text[INET_ADDRSTRLEN] = "?";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0) {
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  }
  return text;
}

void drop(const Waiting& waiting, const std::string& why) {
  say("orv-stream host: closed the connection from " + waiting.peer + ": " + why);
}

}  // namespace

std::optional<PairingDoor> PairingDoor::open(const Endpoint& at, std::string& problem) {
  const auto address = socket_address(at.address, at.port);
  // Non-blocking, so that accept4 cannot hang when a connection vanishes between poll and accept.
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (listener.fd < 0) return problem = std::string("socket: ") + std::strerror(errno), std::nullopt;
  // Lets a restarted Host bind the port again while old connections linger in TIME_WAIT.
  const int on = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return problem = "bind " + at.address + ":" + std::to_string(at.port) + ": " + std::strerror(errno), std::nullopt;
  }
  if (::listen(listener.fd, static_cast<int>(max_waiting)) != 0) {
    return problem = std::string("listen: ") + std::strerror(errno), std::nullopt;
  }
  return PairingDoor(std::move(listener));
}

PairingDoor::Outcome PairingDoor::pair(const std::string& code, std::optional<std::chrono::milliseconds> limit,
                                       const StopSignal& stop) {
  // time_point::max() stands for no limit; with nobody waiting either, poll then sleeps without a
  // timeout.
  const auto end = limit ? Clock::now() + *limit : Clock::time_point::max();
  std::vector<Waiting> waiting;  // closed on every way out but the paired one
  int wrong = 0;
  while (true) {
    // Rebuilt each round: entries 0 and 1 are fixed, so waiting[i] is entries[i + 2].
    std::vector<pollfd> entries{{stop.fd(), POLLIN, 0}, {listener_.fd, POLLIN, 0}};
    auto wake = end;
    for (const auto& w : waiting) {
      entries.push_back({w.socket.fd, POLLIN, 0});
      wake = std::min(wake, w.deadline);
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      // Rounded up, because 0.4 ms cut to 0 would make poll spin until the deadline. The 60 s cap
      // keeps the value within int; waking early only goes round the loop again.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    if (::poll(entries.data(), entries.size(), timeout) < 0 && errno != EINTR) return {End::timed_out, {}};
    if (entries[0].revents != 0 || stop.raised()) return {End::stopped, {}};
    const auto now = Clock::now();
    if (now >= end) return {End::timed_out, {}};

    // The waiting connections first (the entries follow their order).
    std::vector<Waiting> still;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      auto& w = waiting[i];
      if (entries[i + 2].revents != 0) {
        char chunk[512];
        const auto got = ::recv(w.socket.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // At most 512 bytes a round; poll reports the socket again at once if more is left.
        if (got > 0) {
          w.buffer.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          drop(w, "it ended before giving a pairing code");
          continue;
        }
      }
      const auto newline = w.buffer.find('\n');
      if (newline == std::string::npos) {
        if (w.buffer.size() > max_pairing_line) {
          drop(w, "its first line is too long");
        } else if (now >= w.deadline) {
          drop(w, "no pairing code within " + std::to_string(line_limit.count()) + " s");
        } else {
          // Only connections moved here live on; the rest close when `waiting` is replaced below.
          still.push_back(std::move(w));
        }
        continue;
      }
      // With exceptions off, bad JSON gives a discarded value, which is no object and so falls to
      // the refusal below.
      const auto line = nlohmann::json::parse(w.buffer.substr(0, newline), nullptr, false);
      const auto given = line.is_object() ? line.find("code") : line.end();
      if (message_type(line) != "pair" || given == line.end() || !given->is_string()) {
        drop(w, "its first line is not a pairing line");
        continue;
      }
      if (pairing_code_matches(code, given->get<std::string>())) {
        say("orv-stream host: the Player at " + w.peer + " gave the pairing code");
        // release() hands over the descriptor so that the list's cleanup does not close it. Bytes
        // after the newline go along, or messages sent right behind the pairing line would be
        // lost.
        return {End::paired, Rendezvous(w.socket.release(), stop, w.buffer.substr(newline + 1))};
      }
      ++wrong;
      const std::string refusal = "{\"type\":\"refused\",\"reason\":\"wrong pairing code\"}\n";
      // Best effort: the connection closes whether or not the refusal got out, and a full socket
      // must not stall the loop.
      [[maybe_unused]] const auto sent = ::send(w.socket.fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      drop(w, "wrong pairing code (" + std::to_string(wrong) + " of " + std::to_string(wrong_codes_allowed + 1) + ")");
      // Counted across connections: wrong codes 1 and 2 go on, the third (3 > 2) ends the pairing.
      if (wrong > wrong_codes_allowed) return {End::wrong_codes, {}};
    }
    waiting = std::move(still);

    if (entries[1].revents != 0) {
      // Accepted after the waiting ones were handled, so a place freed in this round can be taken
      // at once. One per round; others stay in the backlog and wake the next poll.
      Descriptor connection(::accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (connection.fd >= 0) {
        Waiting w{std::move(connection), "", "", now + line_limit};
        w.peer = peer_of(w.socket.fd);
        if (waiting.size() >= max_waiting) {
          drop(w, "too many connections are waiting to pair");
        } else {
          say("orv-stream host: a connection from " + w.peer + "; waiting for its pairing code");
          waiting.push_back(std::move(w));
        }
      }
    }
  }
}

}  // namespace orv::stream
