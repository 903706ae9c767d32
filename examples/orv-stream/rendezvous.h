// The rendezvous between a Host and a Player of orv-stream: one plain TCP
// connection the tool owns, carrying one compact JSON object per line
// ("pair", "hello", "signal", "bind", "clock", "captured", "bye"). It stands
// in for the signaling service on a local network: the Host listens (the
// pairing door, pairing_door.h, takes only a connection that gives the
// pairing code), the Player connects, and the addresses of that connection
// are the ones the local session is confined to.
//
// Every wait is bounded and ends early once the stop signal is raised; a
// send that cannot go out within `send_limit` (the other end stopped
// reading) shuts the connection, so no thread stays blocked.
//
// Threads: `send` may be called from any thread (writes are serialised); the
// reader thread started by `start_reading` calls the handler for every
// message and once with a null object when the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "negotiation_relay.h"
#include "stop_signal.h"

namespace orv::stream {

// "address:port" split; nothing when malformed.
struct Endpoint {
  std::string address;
  unsigned short port = 0;
  static std::optional<Endpoint> parse(const std::string& text);
};

// A message's "type" when it is a string, else "".
std::string message_type(const nlohmann::json& message);

class Rendezvous : public SignalLink {
 public:
  // A line longer than this ends the connection (a local description is at
  // most 131,072 bytes before JSON escaping).
  static constexpr std::size_t max_line = 512 * 1024;
  // How long one message may wait for the other end to read.
  static constexpr std::chrono::seconds send_limit{5};

  // Player: connects to the Host at `to`, retrying a refused connection,
  // waiting at most `limit` in all (also for a silent address).
  static std::optional<Rendezvous> connect_to(const Endpoint& to, std::chrono::milliseconds limit,
                                              const StopSignal& stop, std::string& problem);
  // Takes over a connected socket; `already_read` holds bytes read past the
  // last line taken from it.
  Rendezvous(int fd, const StopSignal& stop, std::string already_read = {});

  Rendezvous(Rendezvous&& other) noexcept;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;
  Rendezvous& operator=(Rendezvous&&) = delete;
  ~Rendezvous() override;  // shuts the connection down and joins the reader

  // This end's and the other end's IP address on the connection.
  const std::string& own_address() const { return own_; }
  const std::string& peer_address() const { return peer_; }

  // Writes one message as a line; false once the connection is gone, or
  // when the message could not go out within send_limit or before the stop.
  bool send(const nlohmann::json& message);
  // Writes a signal as {"type": "signal", "signal": ...}.
  bool send_signal(const nlohmann::json& signal) override { return send({{"type", "signal"}, {"signal", signal}}); }
  // Reads the next message on the calling thread (before start_reading),
  // waiting at most `limit`; nothing on timeout, stop, end or a malformed line.
  std::optional<nlohmann::json> receive(std::chrono::milliseconds limit);
  // Hands every later message to `handler` on the reader thread.
  void start_reading(std::function<void(const nlohmann::json*)> handler);

  // Why a send gave up ("" while none did).
  std::string send_problem() const;

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void read_loop();

  int fd_ = -1;
  const StopSignal* stop_ = nullptr;
  std::string own_, peer_;
  std::string buffer_;  // bytes read past the last line; reader thread (or the caller before start_reading)
  mutable std::mutex send_mutex_;
  bool broken_ = false;         // guarded by send_mutex_: a send gave up, the connection is shut
  std::string send_problem_;    // guarded by send_mutex_
  std::function<void(const nlohmann::json*)> handler_;
  std::thread reader_;
};

}  // namespace orv::stream
