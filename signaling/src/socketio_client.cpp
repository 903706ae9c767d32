/*
 * Speaks Socket.IO over a secure WebSocket, with one network thread that runs the I/O loop and
 * owns the connection state. The public emit and close calls post work to that thread, and
 * listeners and handlers are called on it. A session goes from the socket opening to the Engine.IO
 * open packet, then to the namespace connect, and after that events and acknowledgements flow.
 * set_listeners and on write directly without posting, so they belong before connect or on the
 * network thread itself. The end of the connection is reported once, as a failure or as a close.
 */
#include "socketio_client.h"

#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <openssl/ssl.h>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

namespace orv::internet::transport {
namespace {

// The TLS client configuration with a short wait for the server's TLS
// close_notify, so that closing never stalls on a server that omits it.
struct ClientConfig : websocketpp::config::asio_tls_client {
  struct transport_config : websocketpp::config::asio_tls_client::transport_config {
    static const long timeout_socket_shutdown = 500;
  };
  using transport_type = websocketpp::transport::asio::endpoint<transport_config>;
};

using Endpoint = websocketpp::client<ClientConfig>;
using Connection = Endpoint::connection_ptr;
using Context = websocketpp::lib::shared_ptr<asio::ssl::context>;
using nlohmann::json;

}  // namespace

// Returns host and port, the port empty when none is given. Letters, digits, dots and hyphens are
// the only characters allowed in the host, so user names, paths and even a trailing slash are
// refused.
std::optional<std::pair<std::string, std::string>> split_base_url(const std::string& url) {
  constexpr std::string_view scheme = "https://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const std::string rest = url.substr(scheme.size());
  const auto colon = rest.find(':');
  std::string host = rest.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  if (host.empty() || host.size() > 253) return std::nullopt;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  if (colon != std::string::npos) {
    // At most five digits keeps std::stoi within range, and refusing a leading zero also rules out
    // port 0. A value such as 70000 passes here and fails the upper limit below.
    if (port.empty() || port.size() > 5 || port[0] == '0') return std::nullopt;
    for (char c : port) if (c < '0' || c > '9') return std::nullopt;
    if (std::stoi(port) > 65535) return std::nullopt;
  }
  return std::make_pair(host, port);
}

// An empty result means the base URL was refused, which connect turns into a failure. The query
// selects Engine.IO protocol 4 and goes straight to WebSocket without polling first.
std::string socketio_url(const std::string& base_url, const std::string& path) {
  const auto parts = split_base_url(base_url);
  if (!parts) return {};
  std::string url = "wss://" + parts->first;
  if (!parts->second.empty()) url += ":" + parts->second;
  return url + path + "?EIO=4&transport=websocket";
}

struct SocketIoClient::Impl {
  explicit Impl(Options o) : options(std::move(o)) {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.init_asio();
    // Keeps run() from returning while no connection is active, so posted work is still carried
    // out until close_sync ends this.
    endpoint.start_perpetual();
    ping_timer.emplace(endpoint.get_io_service());
    endpoint.set_max_message_size(options.max_message_bytes);
    endpoint.set_tls_init_handler([this](websocketpp::connection_hdl) { return make_tls(); });
    endpoint.set_open_handler([this](websocketpp::connection_hdl) {
      socket_open = true;
      // Small packets go out at once rather than waiting for earlier ones to be acknowledged.
      std::error_code ec;
      // The error is ignored because the connection also works without this option.
      connection->get_socket().lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    });
    endpoint.set_fail_handler([this](websocketpp::connection_hdl) { end(); });
    endpoint.set_close_handler([this](websocketpp::connection_hdl) {
      // WebSocket++ closes with 1009 itself when a message exceeds max_message_bytes.
      if (connection && connection->get_local_close_code() == websocketpp::close::status::message_too_big) {
        invalid(PacketError::Kind::event);
      }
      end();
    });
    endpoint.set_message_handler(
        [this](websocketpp::connection_hdl, Endpoint::message_ptr msg) { on_frame(msg); });
  }

  // The TLS context of one connection: TLS 1.0, 1.1 and compression off, then
  // the hook with the host of the connection URI. WebSocket++ asks for the
  // context while it creates the connection, before the connection holds its
  // URI, so the URI is the one this client is connecting to.
  Context make_tls() {
    try {
      auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::no_compression);
      const websocketpp::uri uri(target);
      if (!uri.get_valid() || !uri.get_secure() || !options.tls_hook) return nullptr;
      // A null context makes WebSocket++ fail the creation of the connection, so a refusal by the
      // hook ends in on_fail.
      if (!options.tls_hook(context->native_handle(), uri.get_host())) return nullptr;
      return context;
    } catch (...) {
      return nullptr;
    }
  }

  // Reports the end of the connection once: a failure unless the Engine.IO
  // session had opened.
  void end() {
    ping_timer->cancel();
    // Waiting acknowledgement handlers are dropped without being called, so callers need their own
    // timeouts.
    acks.clear();
    namespace_open = false;
    if (ended) return;
    // Set before the listener is called, so later calls do not report again. A server that cannot
    // be reached leads to on_fail; one that closes after the open packet leads to on_close.
    ended = true;
    if (engine_open) {
      if (listeners.on_close) listeners.on_close();
    } else if (listeners.on_fail) {
      listeners.on_fail();
    }
  }

  void drop_connection() {
    if (!connection) return;
    websocketpp::lib::error_code ec;
    connection->close(websocketpp::close::status::going_away, "", ec);
    // A closing handshake needs an open connection; in other states close() returns an error and
    // the connection is cut off instead. Either way the end is reported later by a handler, not
    // from here.
    if (ec) connection->terminate(ec);
  }

  void send_text(const std::string& text) {
    if (!connection || !socket_open) return;
    // send() returns an error code that tests true on failure, so a failed send ends the
    // connection.
    if (connection->send(text, websocketpp::frame::opcode::text)) drop_connection();
  }

  void arm_ping_timer() {
    // Setting a new expiry cancels the earlier wait, whose handler then runs with an error and
    // does nothing. Only a window that passes without a ping drops the connection.
    ping_timer->expires_after(ping_window);
    ping_timer->async_wait([this](const std::error_code& ec) {
      if (!ec) drop_connection();  // the server stopped pinging
    });
  }

  void on_frame(const Endpoint::message_ptr& msg) {
    // Also catches what listeners and handlers throw while a packet is processed, so their
    // exceptions end this connection and not the I/O loop.
    try {
      if (msg->get_opcode() != websocketpp::frame::opcode::text) {
        throw PacketError(PacketError::Kind::event, "binary frame");
      }
      const Packet packet = read_packet(msg->get_payload(), options.max_depth);
      if (!engine_open && packet.kind != Packet::Kind::open) throw PacketError(PacketError::Kind::other, "before open");
      on_packet(packet);
    } catch (const PacketError& error) {
      invalid(error.kind);
    } catch (...) {
      invalid(PacketError::Kind::other);
    }
  }

  // Any unreadable packet ends the connection; once the Engine.IO session is
  // open the listener learns what it was first.
  void invalid(PacketError::Kind kind) {
    // Reported once, since more bad frames may be read before the close completes. Before the open
    // packet nothing is reported here, and the drop leads to on_fail.
    if (engine_open && !ended && !reported_invalid) {
      reported_invalid = true;
      if (listeners.on_invalid) listeners.on_invalid(kind);
    }
    drop_connection();
  }

  void on_packet(const Packet& packet) {
    switch (packet.kind) {
      case Packet::Kind::open: {
        if (engine_open) throw PacketError(PacketError::Kind::other, "second open");
        ping_window = packet.ping_window;
        engine_open = true;
        arm_ping_timer();
        // Comes before the connect request below, so handlers registered in on_open are ready for
        // the first event.
        if (listeners.on_open) listeners.on_open();
        // "4" marks an Engine.IO message and "0" a Socket.IO connect, followed by the auth object
        // that carries the token.
        send_text("40" + auth.dump());
        break;
      }
      case Packet::Kind::close: drop_connection(); break;
      case Packet::Kind::ping:
        // The pong repeats the text of the ping, and the timer starts a fresh window.
        send_text("3" + packet.text);
        arm_ping_timer();
        break;
      case Packet::Kind::ignored: break;
      case Packet::Kind::connect:
        if (namespace_open) return;
        namespace_open = true;
        if (listeners.on_namespace_open) listeners.on_namespace_open("/");
        break;
      case Packet::Kind::disconnect: drop_connection(); break;
      case Packet::Kind::event: {
        // Copied because the packet is const. The name is then removed, so ["x",1] calls the
        // handler for "x" with [1]; an event without a handler is ignored.
        json args = packet.data;
        const std::string name = args[0].get<std::string>();
        args.erase(args.begin());
        const auto handler = handlers.find(name);
        if (handler != handlers.end()) handler->second(args);
        break;
      }
      case Packet::Kind::ack: {
        const auto pending = acks.find(*packet.id);
        if (pending == acks.end()) return;  // unknown or already answered
        AckHandler handler = std::move(pending->second);
        // Moved out and erased first, so a second acknowledgement with the same id finds nothing
        // and is ignored.
        acks.erase(pending);
        if (handler) handler(packet.data);
        break;
      }
      case Packet::Kind::connect_error:
        // The connection stays open here; ending it is left to the listener.
        if (listeners.on_namespace_error) listeners.on_namespace_error(packet.data);
        break;
    }
  }

  Options options;
  Listeners listeners;
  json auth;
  std::string target;  // the wss URI being connected to
  Endpoint endpoint;
  std::thread network;  // runs endpoint.run(); everything below is touched only there once it runs
  Connection connection;
  std::optional<asio::steady_timer> ping_timer;  // made once the I/O context exists
  std::chrono::milliseconds ping_window{45'000};
  std::map<std::string, EventHandler> handlers;
  std::map<std::uint64_t, AckHandler> acks;
  std::uint64_t next_ack = 0;
  bool socket_open = false;
  bool engine_open = false;
  bool namespace_open = false;
  bool ended = false;
  bool reported_invalid = false;
};

SocketIoClient::SocketIoClient(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The network thread must be joined before Impl is freed, since posted work and handlers refer to
// it.
SocketIoClient::~SocketIoClient() { close_sync(); }

void SocketIoClient::set_listeners(Listeners listeners) { impl_->listeners = std::move(listeners); }

void SocketIoClient::on(const std::string& event, EventHandler handler) { impl_->handlers[event] = std::move(handler); }

void SocketIoClient::connect(const std::string& base_url, const std::string& path, json auth) {
  Impl& impl = *impl_;
  // A client connects once; further calls are ignored while the thread exists.
  if (impl.network.joinable()) return;
  impl.auth = std::move(auth);
  const std::string url = socketio_url(base_url, path);
  websocketpp::lib::error_code ec;
  // Must be set before get_connection, which calls make_tls, and that reads the target.
  impl.target = url;
  if (!url.empty()) {
    impl.connection = impl.endpoint.get_connection(url, ec);
  }
  if (url.empty() || ec || !impl.connection) {
    impl.connection.reset();
    // Posted rather than called, so on_fail runs on the network thread like the other listeners.
    asio::post(impl.endpoint.get_io_service(), [&impl] { impl.end(); });
  } else {
    // Limits the wait for the server's closing handshake to 1000 ms, and with it how long
    // close_sync can be held up by one that stays silent.
    impl.connection->set_close_handshake_timeout(1000);
    impl.endpoint.connect(impl.connection);
  }
  // Started last, so the members set above need no lock.
  impl.network = std::thread([&impl] {
    try {
      impl.endpoint.run();
    } catch (...) {
      // A failure of the I/O loop itself ends the connection as a close.
      impl.end();
    }
  });
}

void SocketIoClient::emit(const std::string& event, json args, AckHandler ack) {
  json packet = json::array({event});
  for (auto& arg : args) packet.push_back(std::move(arg));
  // Serialise here so that an unencodable value fails the caller, not the network thread.
  std::string body = packet.dump();
  Impl& impl = *impl_;
  asio::post(impl.endpoint.get_io_service(), [&impl, body = std::move(body), ack = std::move(ack)]() mutable {
    // Dropped silently when the namespace is not open, and `ack` is then not called.
    if (!impl.namespace_open) return;
    std::string frame = "42";
    if (ack) {
      // Ids are given out on the network thread, starting at 0. A first call of "signaling:join"
      // with an empty object and a handler becomes 420["signaling:join",{}]; without a handler the
      // id is left out.
      const std::uint64_t id = impl.next_ack++;
      impl.acks.emplace(id, std::move(ack));
      frame += std::to_string(id);
    }
    impl.send_text(frame + body);
  });
}

// Returns at once, and the end is reported later through the listeners.
void SocketIoClient::close() {
  Impl& impl = *impl_;
  asio::post(impl.endpoint.get_io_service(), [&impl] { impl.drop_connection(); });
}

void SocketIoClient::close_sync() {
  Impl& impl = *impl_;
  // Nothing to do before connect or on a second call. This must not run on the network thread,
  // which cannot join itself.
  if (!impl.network.joinable()) return;
  asio::post(impl.endpoint.get_io_service(), [&impl] {
    impl.drop_connection();
    // Lets run() return once the connection has finished closing, which is what the join below
    // waits for.
    impl.endpoint.stop_perpetual();
  });
  impl.network.join();
}

}  // namespace orv::internet::transport
