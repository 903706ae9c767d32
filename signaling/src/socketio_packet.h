// The packets a Socket.IO client reads from its WebSocket text messages:
// Engine.IO v4 packets, and the Socket.IO v5 packets carried in Engine.IO
// message packets. Pure text to values, no I/O, so that every rule here can
// be tested and fuzzed on its own.
//
//   Engine.IO: 0 open {"pingInterval","pingTimeout",...}, 1 close, 2 ping,
//              3 pong, 4 message, 6 noop (5 upgrade is not used over WebSocket)
//   Socket.IO: 0 CONNECT, 1 DISCONNECT, 2 EVENT, 3 ACK, 4 CONNECT_ERROR,
//              each as type [namespace ","] [id] [JSON]; 5 and 6 (binary) are refused
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::internet::transport {

// Largest pingInterval and pingTimeout accepted from a server, in milliseconds.
inline constexpr std::int64_t max_ping_ms = 3'600'000;

struct Packet {
  enum class Kind {
    open,             // ping_window set
    close,            // Engine.IO close
    ping,             // echo `text` after "3"
    ignored,          // pong, noop, or a Socket.IO packet for another namespace
    connect,          // CONNECT accepted; `data` is its object
    disconnect,       // DISCONNECT
    event,            // `data` is the arguments array with the event name first
    ack,              // `id` and `data`, the arguments array
    connect_error,    // `data` as sent
  };
  Kind kind = Kind::ignored;
  std::chrono::milliseconds ping_window{0};  // open: pingInterval + pingTimeout
  std::string text;                          // ping: the payload to echo
  std::optional<std::uint64_t> id;           // event (when it asks for one) and ack
  nlohmann::json data;
};

// A malformed packet, with what it would have been: an acknowledgement, an
// event, or anything else. The connection ends on any of them.
class PacketError : public std::runtime_error {
 public:
  enum class Kind { ack, event, other };
  PacketError(Kind kind, const char* what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

// Reads one WebSocket text message. Every JSON body must nest at most
// `max_depth` arrays and objects (checked before it is parsed). Throws
// PacketError for anything else than the packets listed above.
Packet read_packet(std::string_view text, std::size_t max_depth);

}  // namespace orv::internet::transport
