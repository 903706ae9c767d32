// The rendezvous between a Host and a Player of orv-stream: one plain TCP
// connection the tool owns, carrying one compact JSON object per line
// ("hello", "signal", "bind", "clock", "captured", "bye"). It stands
// in for the signaling service on a local network: the Host listens, the
// Player connects, and the addresses of that connection are the ones the
// local session is confined to.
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

namespace orv::stream {

// "address:port" split; nothing when malformed.
struct Endpoint {
  std::string address;
  unsigned short port = 0;
  static std::optional<Endpoint> parse(const std::string& text);
};

class Rendezvous : public SignalLink {
 public:
  // A line longer than this ends the connection (a local description is at
  // most 131,072 bytes before JSON escaping).
  static constexpr std::size_t max_line = 512 * 1024;

  // Host: listens on `at` and accepts one Player, waiting at most `limit`.
  static std::optional<Rendezvous> accept_one(const Endpoint& at, std::chrono::milliseconds limit, std::string& problem);
  // Player: connects to the Host at `to`, waiting at most `limit`.
  static std::optional<Rendezvous> connect_to(const Endpoint& to, std::chrono::milliseconds limit, std::string& problem);

  Rendezvous(Rendezvous&& other) noexcept;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;
  Rendezvous& operator=(Rendezvous&&) = delete;
  ~Rendezvous() override;  // shuts the connection down and joins the reader

  // This end's and the other end's IP address on the connection.
  const std::string& own_address() const { return own_; }
  const std::string& peer_address() const { return peer_; }

  // Writes one message as a line; false once the connection is gone.
  bool send(const nlohmann::json& message);
  // Writes a signal as {"type": "signal", "signal": ...}.
  bool send_signal(const nlohmann::json& signal) override { return send({{"type", "signal"}, {"signal", signal}}); }
  // Reads the next message on the calling thread (before start_reading),
  // waiting at most `limit`; nothing on timeout, end or a malformed line.
  std::optional<nlohmann::json> receive(std::chrono::milliseconds limit);
  // Hands every later message to `handler` on the reader thread.
  void start_reading(std::function<void(const nlohmann::json*)> handler);

 private:
  explicit Rendezvous(int fd);
  std::optional<std::string> read_line(int timeout_ms);
  void read_loop();

  int fd_ = -1;
  std::string own_, peer_;
  std::string buffer_;  // bytes read past the last line; reader thread (or the caller before start_reading)
  std::mutex send_mutex_;
  std::function<void(const nlohmann::json*)> handler_;
  std::thread reader_;
};

}  // namespace orv::stream
