// A small Socket.IO client: Engine.IO v4 over a secure WebSocket only, the
// default namespace, events with acknowledgements. It never reconnects.
//
// Threads: connect() starts one network thread that owns the WebSocket, the
// ping timer, the namespace handlers and the acknowledgement table. Every
// public call other than on() and set_listeners() posts its work to that
// thread, so they may be called from any thread. Listeners and handlers run
// on the network thread; on() may also be called from inside one of them.
//
// Wire (Socket.IO v5 over Engine.IO v4):
//   GET {path}?EIO=4&transport=websocket, then the server's open packet
//   0{"sid","pingInterval","pingTimeout",...}; the server pings with "2", we
//   answer "3"; no ping for pingInterval + pingTimeout closes the connection.
//   Socket.IO packets ride in Engine.IO message packets ("4"): CONNECT "40"
//   with the auth object, CONNECT_ERROR "44", EVENT "42[id][...]", ACK
//   "43id[...]", DISCONNECT "41". Binary packets are a protocol error. The
//   packets themselves are read by read_packet (socketio_packet.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "socketio_packet.h"

namespace orv::internet::transport {

class SocketIoClient {
 public:
  // Called for every TLS connection with the OpenSSL SSL_CTX* (as void*) and
  // the host of the connection URI; the context is used only if it returns true.
  using TlsHook = std::function<bool(void* ssl_ctx, const std::string& host)>;

  struct Options {
    TlsHook tls_hook;
    // Largest WebSocket message accepted from the server, in bytes.
    std::size_t max_message_bytes = 1'000'000;
    // Arrays and objects a packet's JSON body may nest (the arguments array
    // of an event or acknowledgement counts as the first).
    std::size_t max_depth = 32;
  };

  struct Listeners {
    std::function<void()> on_open;   // the Engine.IO open packet arrived
    std::function<void()> on_fail;   // the connection could not be opened
    std::function<void()> on_close;  // the connection ended after it had opened
    std::function<void(const std::string& nsp)> on_namespace_open;       // CONNECT accepted
    std::function<void(const nlohmann::json& data)> on_namespace_error;  // CONNECT_ERROR
    // After the open packet: a message that could not be read (malformed,
    // binary, nested too deeply or over max_message_bytes), with what it would
    // have been; an oversized message counts as an event, since its packet
    // type cannot be seen. The connection then closes and on_close follows.
    std::function<void(PacketError::Kind kind)> on_invalid;
  };

  // Receives the event's arguments as a JSON array (the event name removed).
  using EventHandler = std::function<void(const nlohmann::json& args)>;
  // Receives the acknowledgement's arguments as a JSON array.
  using AckHandler = std::function<void(const nlohmann::json& args)>;

  explicit SocketIoClient(Options options);
  ~SocketIoClient();  // close_sync()
  SocketIoClient(const SocketIoClient&) = delete;
  SocketIoClient& operator=(const SocketIoClient&) = delete;

  // Before connect().
  void set_listeners(Listeners listeners);
  // Before connect(), or on the network thread.
  void on(const std::string& event, EventHandler handler);

  // Opens wss://host[:port]{path}?EIO=4&transport=websocket for an https base
  // URL and sends CONNECT with `auth` once the Engine.IO session is open.
  // Only one connect per client; a bad URL reports on_fail.
  void connect(const std::string& base_url, const std::string& path, nlohmann::json auth);

  // Emits the event with `args` (a JSON array); `ack` (may be empty) gets the
  // acknowledgement. Dropped when the namespace is not open.
  void emit(const std::string& event, nlohmann::json args, AckHandler ack);

  // Starts closing; returns at once.
  void close();
  // Closes and waits for the network thread to end. Listeners may still run
  // until it returns; none run afterwards.
  void close_sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Host and port (empty when absent) of an https base URL that names only a
// host of [A-Za-z0-9.-] and an optional port 1..65535; nothing else.
std::optional<std::pair<std::string, std::string>> split_base_url(const std::string& url);

// wss URL of the Socket.IO endpoint for an https base URL naming only a host
// and an optional port; empty when the base URL has any other shape.
std::string socketio_url(const std::string& base_url, const std::string& path);

}  // namespace orv::internet::transport
