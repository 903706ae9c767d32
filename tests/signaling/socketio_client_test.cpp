// The Socket.IO client on its own, against the real Node Socket.IO server and
// a bare Engine.IO endpoint that misbehaves on purpose.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "connection_support.h"
#include "socketio_client.h"
#include "wss_tls.h"

namespace orv::test {
namespace {

using orv::internet::transport::SocketIoClient;

// Records what the client reports, as short texts.
class Probe {
 public:
  // Leaving the argument out installs the real TLS policy. Passing a null hook does not: it makes
  // an empty std::function, which the "no hook" case below relies on.
  explicit Probe(SocketIoClient::TlsHook hook = [](void* ctx, const std::string& host) {
    return orv::internet::transport::configure_wss_tls(static_cast<SSL_CTX*>(ctx), host, nullptr);
  }) : client(SocketIoClient::Options{std::move(hook)}) {
    // The listeners capture this, so the Probe has to stay at one address for as long as the
    // client can call them.
    SocketIoClient::Listeners listeners;
    listeners.on_open = [this] { note("open"); };
    listeners.on_fail = [this] { note("fail"); };
    listeners.on_close = [this] { note("close"); };
    listeners.on_namespace_open = [this](const std::string& nsp) { note("namespace " + nsp); };
    listeners.on_namespace_error = [this](const json& data) { note("namespace error " + data.dump()); };
    listeners.on_invalid = [this](orv::internet::transport::PacketError::Kind kind) {
      note(kind == orv::internet::transport::PacketError::Kind::ack     ? "invalid ack"
           : kind == orv::internet::transport::PacketError::Kind::event ? "invalid event"
                                                                        : "invalid other");
    };
    // Listeners and the message handler are in place before a test calls connect(), so the first
    // report cannot be missed.
    client.set_listeners(std::move(listeners));
    client.on("signaling:message", [this](const json& args) { note("message " + args.dump()); });
  }
  // Runs in the client's callbacks while the test thread reads the record, so additions to notes
  // are made under the mutex.
  void note(const std::string& text) {
    std::lock_guard lock(mutex);
    notes.push_back(text);
    changed.notify_all();
  }
  // Searches the whole record, so a note that came before the call counts at once, and a second
  // wait for the same text is met by the first note. It proves nothing about order; tests that
  // care compare positions in all().
  bool wait(const std::string& text) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return std::find(notes.begin(), notes.end(), text) != notes.end(); });
  }
  // Hands out a copy made under the lock, so a test can walk it while the client goes on adding
  // notes.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return notes;
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notes;
  SocketIoClient client;  // last: its thread ends before the record goes
};

TEST(SocketIoClient, ConnectsEmitsAndReceivesAcknowledgements) {
  const Session session;
  auto service = start_service(session, pki().localhost);
  Probe probe;
  probe.client.connect(service_url(*service), "/socket.io/", {{"token", session.host_token}});
  ASSERT_TRUE(probe.wait("namespace /"));
  // Three emits go out without waiting for replies, so several acknowledgements can be pending
  // together. Each callback holds its own copy of i, and the notes "ack 0", "ack 1" and "ack 2"
  // show that every reply reached the callback it belongs to.
  for (int i = 0; i < 3; ++i) {
    probe.client.emit("signaling:join", json::array({json::object()}),
                      [&probe, i](const json& args) { probe.note("ack " + std::to_string(i) + " " + args.dump()); });
  }
  const json data = {{"roomId", session.room_id}, {"endpointId", session.host_id},
                     {"peerEndpointId", session.player_id}, {"generation", session.generation}};
  // A callback gets the list of acknowledgement arguments, so the expected text is an array around
  // one object. Comparing texts works because nlohmann's json keeps object keys sorted: "data"
  // comes before "success" whatever order the service used.
  const std::string ack = json::array({{{"success", true}, {"data", data}}}).dump();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(probe.wait("ack " + std::to_string(i) + " " + ack));
  service->command({{"op", "push"}, {"to", "host"}, {"message", {{"n", 1}}}});
  EXPECT_TRUE(probe.wait("message [{\"n\":1}]"));
  probe.client.close_sync();
  // A close the client asks for itself is also reported through on_close; the service's
  // "disconnected" line then confirms that the other end saw it.
  EXPECT_TRUE(probe.wait("close"));
  EXPECT_TRUE(service->wait_for(has({{"ev", "disconnected"}})));
}

TEST(SocketIoClient, ConnectErrorCarriesTheServiceData) {
  const Session session;
  auto service = start_service(session, pki().localhost);
  Probe probe;
  // The token travels in the Socket.IO connect packet, after the transport is up, so its refusal
  // arrives as a namespace error with the service's data and not as "fail".
  probe.client.connect(service_url(*service), "/socket.io/", {{"token", "wrong.token.value"}});
  EXPECT_TRUE(probe.wait(R"(namespace error {"data":{"code":"token"},"message":"unauthorized"})"));
}

TEST(SocketIoClient, AnswersTheServersPings) {
  const Session session;
  auto service = start_service(session, pki().localhost, json::object(), json::object(),
                               {{"pingInterval", 100}, {"pingTimeout", 100}});
  Probe probe;
  probe.client.connect(service_url(*service), "/socket.io/", {{"token", session.host_token}});
  ASSERT_TRUE(probe.wait("namespace /"));
  // Five pings answered: the server would have closed a silent client after 200 ms.
  EXPECT_TRUE(service->wait_count(has({{"ev", "pong"}}), 5));
  // The copy is taken after the fifth pong, so a close during any of the earlier ping rounds would
  // be in it.
  const auto notes = probe.all();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "close"), 0);
}

TEST(SocketIoClient, WireFormAndMisbehavingServers) {
  struct Case {
    const char* mode;
    const char* invalid;  // what the client reports before it closes; "" for nothing
  };
  const Case cases[] = {
      {"silent", ""},                  // no ping within pingInterval + pingTimeout
      {"binary", "invalid event"},     // binary packets are not part of the protocol
      {"garbage", "invalid event"},    // an undecodable event
      {"oversized", "invalid event"},  // over the message size limit
      {"unknown", "invalid other"},    // an Engine.IO packet type that does not exist
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new server and a new Probe for each mode keep the notes and report lines of one case from
    // satisfying the next.
    auto service = start_raw(c.mode, 150);
    Probe probe;
    probe.client.connect("https://localhost:" + std::to_string(service->port()), "/socket.io/", {{"token", "a.b.c"}});
    EXPECT_TRUE(probe.wait("namespace /"));
    EXPECT_TRUE(probe.wait("close"));
    const auto notes = probe.all();
    // rfind with position 0 is a prefix test, so this finds the first note of any "invalid" kind,
    // and a wrong kind fails the comparison below instead of going unseen.
    const auto invalid = std::find_if(notes.begin(), notes.end(), [](const std::string& n) { return n.rfind("invalid", 0) == 0; });
    // A silent server breaks no packet rule: the client has to close on its own timeout without
    // reporting anything invalid.
    if (*c.invalid == '\0') {
      EXPECT_EQ(invalid, notes.end());
    } else {
      // Has to be an ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(invalid, notes.end());
      EXPECT_EQ(*invalid, c.invalid);
      // Both sides are positions in the record. With "open", "namespace /", "invalid event",
      // "close" this compares 2 with 3: the report has to come before the close it explains.
      EXPECT_LT(invalid - notes.begin(), std::find(notes.begin(), notes.end(), "close") - notes.begin());
    }
    // The client goes straight to a WebSocket with Engine.IO protocol 4, without the usual first
    // round of HTTP polling.
    EXPECT_TRUE(service->wait_for(has({{"ev", "request"}, {"url", "/socket.io/?EIO=4&transport=websocket"}})));
    // In "40" the 4 is an Engine.IO message and the 0 a Socket.IO connect; the auth object follows
    // directly.
    EXPECT_TRUE(service->wait_for(has({{"ev", "frame"}, {"text", R"(40{"token":"a.b.c"})"}})));
  }
  auto service = start_raw("ping", 100);
  Probe probe;
  probe.client.connect("https://localhost:" + std::to_string(service->port()), "/socket.io/", {{"token", "a.b.c"}});
  // A bare "3" is the Engine.IO pong. This checks its form on the wire, where the earlier ping
  // test relied on the Node server accepting it.
  EXPECT_TRUE(service->wait_count(has({{"ev", "frame"}, {"text", "3"}}), 5));
  const auto notes = probe.all();
  EXPECT_EQ(std::count(notes.begin(), notes.end(), "close"), 0);
}

TEST(SocketIoClient, FailsWithoutATlsContext) {
  const Session session;
  auto service = start_service(session, pki().localhost);
  struct Case {
    const char* name;
    std::string url;
    SocketIoClient::TlsHook hook;
  };
  const std::string url = service_url(*service);
  // The last two cases use a hook that accepts everything, so only the URL can be the reason for
  // the failure.
  const Case cases[] = {
      {"hook refuses", url, [](void*, const std::string&) { return false; }},
      {"no hook", url, nullptr},
      {"plain http url", "http://localhost:" + std::to_string(service->port()),
       [](void*, const std::string&) { return true; }},
      {"url with a path", url + "/x", [](void*, const std::string&) { return true; }},
  };
  for (const auto& c : cases) {
    Probe probe(c.hook);
    probe.client.connect(c.url, "/socket.io/", {{"token", session.host_token}});
    EXPECT_TRUE(probe.wait("fail")) << c.name;
    const auto notes = probe.all();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "open"), 0) << c.name;
  }
  // All cases share one service and have reported "fail" by now. A limit of zero looks only at
  // lines already received, so the check adds no 20 s wait for something that should not come.
  EXPECT_FALSE(service->wait_for(has({{"ev", "connected"}}), std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace orv::test
