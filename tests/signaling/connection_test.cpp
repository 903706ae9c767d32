// Two real connections (Host and Player) through the Node signaling test
// service over TLS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "api.h"
#include "connection_support.h"
#include "orv/internet/formats.h"

namespace orv::test {
namespace {

constexpr int epoch = 5;

// Each test starts its own service, then opens connections as local variables. Those are destroyed
// at the end of the test body or loop round, before the fixture's service is.
class SignalingConnection : public ::testing::Test {
 protected:
  // Names the trusted CA before any connection reads it.
  void SetUp() override { pki(); }

  // May be called again within a test: the assignment ends the previous service, and the new one
  // brings its own port, so `url` is read again. Connections made earlier still point at the old
  // one.
  void start(const json& switches = json::object()) {
    service = start_service(session, pki().localhost, json::object(), switches);
    url = service_url(*service);
  }

  std::unique_ptr<Connection> connect(Role role, Events& events) {
    // The same URL goes into the grant and into the connection, because a grant for another
    // service is refused.
    return std::make_unique<Connection>(config(session, role, url, epoch), url, events);
  }

  // A host connection that has joined the room; null if it did not.
  std::unique_ptr<Connection> joined_host(Events& events) {
    // On a timeout the local connection is destroyed here and the caller's assertion sees null.
    auto host = connect(Role::host, events);
    return events.wait_event("joined") ? std::move(host) : nullptr;
  }

  // A "signaling:message" as the service pushes it to the host.
  json message_to_host(const std::string& id, const json& signal, long sequence = 1) const {
    // Five members are added to the signal's own. The sender is the player's endpoint, since a
    // message that names the host as its sender is refused.
    json message = signal;
    message["roomId"] = session.room_id;
    message["generation"] = session.generation;
    message["fromEndpointId"] = session.player_id;
    message["sequence"] = sequence;
    message["messageId"] = id;
    return message;
  }

  // Counts what the service has logged so far. Callers first wait for a log line or an event that
  // shows the calls are complete.
  std::size_t calls(const std::string& name) {
    return service->lines(has({{"ev", "call"}, {"name", name}})).size();
  }

  Session session;
  std::unique_ptr<ServiceProcess> service;
  std::string url;
};

// The order matters: "type" is read only for signal events, because `at` throws on events without
// that member.
bool is_signal(const json& e, const std::string& type) { return e.at("event") == "signal" && e.at("type") == type; }

TEST_F(SignalingConnection, RelaysEveryKindOfSignalBetweenHostAndPlayer) {
  start();
  Events host_events, player_events;
  auto host = connect(Role::host, host_events);
  auto player = connect(Role::player, player_events);
  // Both sides must have joined before the first send, since a send before joining ends the
  // connection.
  ASSERT_TRUE(host_events.wait_event("joined"));
  ASSERT_TRUE(player_events.wait_event("joined"));

  struct Hop {
    const char* name;
    bool from_player;
    json signal;
  };
  // The table covers each type in the directions it may travel: an offer from the player, an
  // answer from the host, candidates and cancels from both.
  const Hop hops[] = {
      {"offer", true, offer_signal(epoch)},
      {"answer", false, answer_signal(epoch)},
      {"player candidate", true, candidate_signal(epoch, 1)},
      {"host candidate", false, candidate_signal(epoch, 2)},
      {"player cancel", true, cancel_signal(epoch)},
      {"host cancel", false, cancel_signal(epoch)},
  };
  // Each receiver has its own count for `wait_nth`. The host gets the offer as its 1st signal, the
  // player's candidate as its 2nd and the player's cancel as its 3rd, whatever the player receives
  // in between.
  std::size_t host_seen = 0, player_seen = 0;
  for (const auto& hop : hops) {
    Connection& sender = hop.from_player ? *player : *host;
    Events& receiver = hop.from_player ? host_events : player_events;
    std::size_t& seen = hop.from_player ? host_seen : player_seen;
    ASSERT_EQ(sender.send(hop.signal), 1) << hop.name;
    const auto event = receiver.wait_nth([](const json& e) { return e.at("event") == "signal"; }, ++seen);
    ASSERT_TRUE(event) << hop.name;
    EXPECT_EQ(event->at("type"), hop.signal.at("type")) << hop.name;
    EXPECT_EQ(event->at("payload"), hop.signal.at("payload")) << hop.name;
  }
  // Every delivered message was acknowledged to the service.
  EXPECT_TRUE(service->wait_count(has({{"ev", "call"}, {"name", "ack"}}), 6));
  // Six acknowledgements have been logged by now, so the six sends before them are in the log as
  // well.
  EXPECT_EQ(calls("send"), 6u);
  for (const auto& send : service->lines(has({{"ev", "call"}, {"name", "send"}}))) {
    // The test passes no message id; the library makes one for each send, and it has to be a UUID.
    const auto id = send.at("payload").at("messageId").get<std::string>();
    EXPECT_TRUE(orv::internet::uuid(id)) << id;
    EXPECT_EQ(send.at("payload").at("generation"), session.generation);
  }
}

TEST_F(SignalingConnection, SignalsSentBeforeThePeerJoinsArriveThroughSync) {
  start();
  Events host_events, player_events;
  auto host = connect(Role::host, host_events);
  ASSERT_TRUE(host_events.wait_event("joined"));
  ASSERT_EQ(host->send(candidate_signal(epoch, 3)), 1);
  // The player connects only after the service has the candidate, so it cannot arrive as a live
  // relay and has to come from the sync.
  ASSERT_TRUE(service->wait_for(has({{"ev", "call"}, {"name", "send"}})));
  auto player = connect(Role::player, player_events);
  const auto event = player_events.wait_for([](const json& e) { return is_signal(e, "candidate"); });
  ASSERT_TRUE(event);
  // The line number 3 ties the delivered candidate to the one sent above.
  EXPECT_EQ(event->at("payload").at("mline"), 3);
}

TEST_F(SignalingConnection, DuplicateIdIsAcknowledgedAgainButDeliveredOnce) {
  start();
  Events events;
  auto host = joined_host(events);
  ASSERT_TRUE(host);
  const json message = message_to_host("dup-1", offer_signal(epoch));
  service->command({{"op", "push"}, {"to", "host"}, {"message", message}});
  service->command({{"op", "push"}, {"to", "host"}, {"message", message}});
  // Both copies must be acknowledged, though only the first is delivered.
  ASSERT_TRUE(service->wait_count(has({{"ev", "call"}, {"name", "ack"}}), 2));
  // A marker message after both: once it is delivered, the duplicate had its chance.
  service->command({{"op", "push"}, {"to", "host"}, {"message", message_to_host("marker", cancel_signal(epoch))}});
  ASSERT_TRUE(events.wait_for([](const json& e) { return is_signal(e, "cancel"); }));
  std::size_t offers = 0;
  // Adds 1 for each offer, as the comparison yields a bool.
  for (const auto& e : events.all()) offers += is_signal(e, "offer");
  EXPECT_EQ(offers, 1u);
  for (const auto& ack : service->lines(has({{"ev", "call"}, {"name", "ack"}}))) {
    EXPECT_EQ(ack.at("payload").at("generation"), session.generation);
  }

  // The same id with another signal ends the connection.
  service->command({{"op", "push"}, {"to", "host"}, {"message", message_to_host("dup-1", offer_signal(epoch, "v=1"))}});
  // The id "dup-1" is known already, but its content differs now, so this is treated as a failure
  // and not as a repeat.
  EXPECT_EQ(events.closed_reason(), "SIGNALING_FAILED");
}

TEST_F(SignalingConnection, PeerDisconnectedIsReportedAndTheConnectionStays) {
  start();
  Events events;
  auto host = joined_host(events);
  ASSERT_TRUE(host);
  service->command({{"op", "peer_disconnected"}, {"to", "host"}});
  ASSERT_TRUE(events.wait_event("peer_signaling_disconnected"));
  // A message delivered after the peer's loss shows that the connection still works, which the
  // missing "closed" event alone would not prove.
  service->command({{"op", "push"}, {"to", "host"}, {"message", message_to_host("after", cancel_signal(epoch))}});
  EXPECT_TRUE(events.wait_for([](const json& e) { return is_signal(e, "cancel"); }));
  for (const auto& e : events.all()) EXPECT_NE(e.at("event"), "closed");
}

// The message the host is pushed, and the connection's end.
struct PushCase {
  // `spoil` takes the message by value and returns the changed copy. `reason` is empty in the
  // acceptance test, where no end is expected.
  const char* name;
  std::function<json(json)> spoil;  // applied to a valid pushed message
  const char* reason;
};

json nested_arrays(int containers) {
  json value = 1;
  // `json::array` makes it certain that each round adds one level: 2 gives [[1]]. Placed in a
  // message, the message object itself counts as one more, so 12 arrays make 13 containers.
  for (int i = 0; i < containers; ++i) value = json::array({value});
  return value;
}

TEST_F(SignalingConnection, PushedMessageRefusals) {
  // Two reasons are kept apart. A message that can be read but does not fit the room, sender,
  // direction or epoch gives SIGNALING_FAILED; one beyond the limits on size, depth, members or
  // key length gives SIGNALING_MESSAGE_INVALID.
  const PushCase cases[] = {
      {"other room", [](json m) { m["roomId"] = std::string(43, 'x'); return m; }, "SIGNALING_FAILED"},
      {"other generation", [](json m) { m["generation"] = 4; return m; }, "SIGNALING_FAILED"},
      {"own endpoint as sender", [](json m) { m["fromEndpointId"] = Session{}.host_id; return m; }, "SIGNALING_FAILED"},
      {"sequence 0", [](json m) { m["sequence"] = 0; return m; }, "SIGNALING_FAILED"},
      {"answer to the host", [](json m) {
         // Both type members change together, so the message agrees with itself and only its
         // direction is wrong.
         m["type"] = "answer"; m["payload"]["type"] = "answer"; return m; }, "SIGNALING_FAILED"},
      {"other transport epoch", [](json m) { m["payload"]["transport_epoch"] = 6; return m; }, "SIGNALING_FAILED"},
      {"payload extra member", [](json m) { m["payload"]["ice_ufrag"] = "x"; return m; }, "SIGNALING_FAILED"},
      {"oversized", [](json m) { m["padding"] = std::string(70'000, 'p'); return m; }, "SIGNALING_MESSAGE_INVALID"},
      {"13 containers deep", [](json m) { m["deep"] = nested_arrays(12); return m; }, "SIGNALING_MESSAGE_INVALID"},
      {"65 members", [](json m) {
         // The message has 7 members already: type, payload and the five that `message_to_host`
         // adds. 58 more make 65, one past the limit of 64.
         for (int i = 0; i < 58; ++i) m["extra" + std::to_string(i)] = i;
         return m; }, "SIGNALING_MESSAGE_INVALID"},
      {"129-byte key", [](json m) { m[std::string(129, 'k')] = 1; return m; }, "SIGNALING_MESSAGE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its connection, so the next needs a fresh service and a fresh recorder.
    start();
    Events events;
    auto host = joined_host(events);
    ASSERT_TRUE(host);
    const json message = c.spoil(message_to_host("m-1", offer_signal(epoch)));
    service->command({{"op", "push"}, {"to", "host"}, {"message", message}});
    EXPECT_EQ(events.closed_reason(), c.reason);
    // The offer must not reach the host before the connection ends.
    for (const auto& e : events.all()) EXPECT_NE(e.at("event"), "signal");
  }
}

TEST_F(SignalingConnection, PushedMessageAcceptance) {
  // The counterparts of the refusals above, each exactly at its limit. They also show that unknown
  // members beside the payload are tolerated, whereas one inside the payload is refused.
  const PushCase cases[] = {
      {"12 containers deep", [](json m) { m["deep"] = nested_arrays(11); return m; }, ""},
      {"64 members", [](json m) {
         // 57 added to the 7 present make 64, the most that is accepted.
         for (int i = 0; i < 57; ++i) m["extra" + std::to_string(i)] = i;
         return m; }, ""},
      {"128-byte key", [](json m) { m[std::string(128, 'k')] = 1; return m; }, ""},
      {"sequence not increasing", [](json m) { m["sequence"] = 1; return m; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    Events events;
    auto host = joined_host(events);
    ASSERT_TRUE(host);
    service->command({{"op", "push"}, {"to", "host"}, {"message", c.spoil(message_to_host("m-1", offer_signal(epoch)))}});
    EXPECT_TRUE(events.wait_for([](const json& e) { return is_signal(e, "offer"); }));
    for (const auto& e : events.all()) EXPECT_NE(e.at("event"), "closed");
  }
}

TEST_F(SignalingConnection, ServiceMisbehaviourEndsTheConnection) {
  struct Case {
    const char* name;
    json switches;
    const char* reason;
  };
  // The switches change how the service answers its calls. A readable answer with the wrong
  // content gives SIGNALING_FAILED; an answer of the wrong shape gives SIGNALING_RESPONSE_INVALID.
  const Case cases[] = {
      {"join answered for another room", {{"joinRoomId", std::string(43, 'z')}}, "SIGNALING_FAILED"},
      {"join not successful", {{"fail", {"join"}}}, "SIGNALING_FAILED"},
      {"acknowledgement with two arguments", {{"twoArgAck", true}}, "SIGNALING_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.switches);
    Events events;
    auto host = connect(Role::host, events);
    EXPECT_EQ(events.closed_reason(), c.reason);
    // The join must not be reported as a success before its answer has been checked.
    for (const auto& e : events.all()) EXPECT_NE(e.at("event"), "joined");
  }
}

// A service that sends what cannot be read: the reason names what it was.
TEST_F(SignalingConnection, UnreadablePacketsNameWhatFailed) {
  // The modes beginning with "ack" spoil the answer to a call and the others a message of the
  // service's own, hence the two different reasons.
  const struct {
    const char* mode;
    json extra;
    const char* reason;
  } cases[] = {
      {"garbage", json::object(), "SIGNALING_MESSAGE_INVALID"},
      {"binary", json::object(), "SIGNALING_MESSAGE_INVALID"},
      {"oversized", json::object(), "SIGNALING_MESSAGE_INVALID"},
      {"unknown", json::object(), "SIGNALING_MESSAGE_INVALID"},
      {"ackgarbage", json::object(), "SIGNALING_RESPONSE_INVALID"},
      {"ackbinary", json::object(), "SIGNALING_RESPONSE_INVALID"},
      // An open packet with ping values that are not small integers refuses the connection.
      {"silent", {{"openText", R"({"sid":"r","pingInterval":1e30,"pingTimeout":100})"}}, "SIGNALING_CONNECT_FAILED"},
      {"silent", {{"openText", R"({"sid":"r","pingInterval":100,"pingTimeout":2.9e22})"}}, "SIGNALING_CONNECT_FAILED"},
      {"silent", {{"openText", R"({"sid":"r","pingInterval":200001.0,"pingTimeout":100})"}},
       "SIGNALING_CONNECT_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.extra.dump());
    // Interval and timeout of 10 seconds keep the ping out of the way, so that the bad packet is
    // what ends the connection.
    auto raw = start_raw(c.mode, 10'000, c.extra);
    const std::string raw_url = service_url(*raw);
    Events events;
    Connection host(config(session, Role::host, raw_url, epoch), raw_url, events);
    EXPECT_EQ(events.closed_reason(), c.reason);
    // The service did see this client: the reason is not a connection that never formed.
    EXPECT_TRUE(raw->wait_for(has({{"ev", "request"}})));
  }
}

TEST_F(SignalingConnection, ServiceEndingsReachTheHost) {
  struct Case {
    const char* name;
    const char* op;
    const char* reason;
  };
  const Case cases[] = {
      {"room closed", "closed", "SIGNALING_ROOM_CLOSED"},
      {"server disconnects", "disconnect", "SIGNALING_CLOSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    Events events;
    auto host = joined_host(events);
    ASSERT_TRUE(host);
    service->command({{"op", c.op}, {"to", "host"}});
    // Stops here on a mismatch: without an event, `back()` below would be called on an empty list.
    ASSERT_EQ(events.closed_reason(), c.reason);
    // Nothing follows the closed event, and the queue refuses new work.
    EXPECT_EQ(host->send(candidate_signal(epoch)), -1);
    EXPECT_EQ(events.all().back().at("event"), "closed");
  }
}

TEST_F(SignalingConnection, WrongTokenIsDenied) {
  start();
  // The service was started with the original session, so only the copy's token differs from what
  // it expects.
  Session other = session;
  other.host_token = "someone.else.token";
  Events events;
  Connection host(config(other, Role::host, url, epoch), url, events);
  EXPECT_EQ(events.closed_reason(), "SIGNALING_AUTH_DENIED");
  EXPECT_TRUE(service->wait_for(has({{"ev", "denied"}})));
}

TEST_F(SignalingConnection, SyncDeliversUpToSixtyFourMessagesInOrder) {
  // 64 is the largest list accepted and 65 the first refused. The messages are queued before the
  // host connects, so they reach it in the answer to its sync.
  for (const int count : {64, 65}) {
    SCOPED_TRACE(count);
    start();
    for (int i = 0; i < count; ++i) {
      // The remainder keeps the line number between 0 and 16 and still shows the order: message 16
      // carries 16 and message 17 starts again at 0. The sequence starts at 1 because 0 is
      // refused.
      json signal = candidate_signal(epoch, i % 17);
      service->command({{"op", "queue"}, {"to", "host"},
                        {"message", message_to_host("q-" + std::to_string(i), signal, i + 1)}});
    }
    Events events;
    auto host = connect(Role::host, events);
    if (count == 64) {
      ASSERT_TRUE(events.wait_nth([](const json& e) { return is_signal(e, "candidate"); }, 64));
      int i = 0;
      for (const auto& e : events.all()) {
        // `i` advances for candidates only, so "joined" does not shift the expected numbers.
        if (is_signal(e, "candidate")) EXPECT_EQ(e.at("payload").at("mline"), (i++) % 17);
      }
      EXPECT_EQ(i, 64);
    } else {
      // The 65-element list already exceeds the conversion limit of incoming arrays.
      EXPECT_EQ(events.closed_reason(), "SIGNALING_RESPONSE_INVALID");
      for (const auto& e : events.all()) EXPECT_NE(e.at("event"), "signal");
    }
  }
}

TEST_F(SignalingConnection, SendBeforeJoinedEndsTheConnection) {
  // The service leaves the join unanswered, which holds the player in the state between connected
  // and joined.
  start({{"silent", {"join"}}});
  Events events;
  auto player = connect(Role::player, events);
  ASSERT_TRUE(service->wait_for(has({{"ev", "call"}, {"name", "join"}})));
  // The send is accepted into the queue; that the room is not joined yet is noticed later, so the
  // failure comes as an event.
  EXPECT_EQ(player->send(offer_signal(epoch)), 1);
  EXPECT_EQ(events.closed_reason(), "SIGNALING_FAILED");
}

TEST_F(SignalingConnection, UnansweredAckEndsTheConnectionAfterItsDeadline) {
  // The message is delivered, but its "ack" call gets no answer. The call's deadline of 8 seconds
  // falls within the 20 that `closed_reason` waits.
  start({{"silent", {"ack"}}});
  Events events;
  auto host = joined_host(events);
  ASSERT_TRUE(host);
  service->command({{"op", "push"}, {"to", "host"}, {"message", message_to_host("m-1", cancel_signal(epoch))}});
  EXPECT_EQ(events.closed_reason(), "SIGNALING_ACK_TIMEOUT");
}

// The deadlines, each timed from create: the route's own, the connect
// deadline, and a call whose deadline the route's caps.
TEST_F(SignalingConnection, Deadlines) {
  using namespace std::chrono_literals;
  // `earliest` is the deadline itself and `latest` leaves two seconds or less for the end to
  // arrive. In the second case the route ends after 3 seconds, while the pending call alone would
  // have lasted 8.
  const struct {
    const char* name;
    int remaining_ms;
    json switches;
    bool joins;
    bool push;  // push a message once joined, so that its "ack" call is pending
    const char* reason;
    std::chrono::milliseconds earliest, latest;
  } cases[] = {
      {"route deadline", 1'500, json::object(), true, false, "PILOT_EXPIRED", 1'500ms, 3'000ms},
      {"pending call ends with the route, not 8 s later", 3'000, {{"silent", {"ack"}}}, true, true, "PILOT_EXPIRED",
       3'000ms, 5'000ms},
      {"room not joined in 8 s", 120'000, {{"silent", {"join"}}}, false, false, "SIGNALING_CONNECT_TIMEOUT", 8'000ms,
       10'000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.switches);
    json settings = config(session, Role::host, url, epoch);
    settings["remaining_ms"] = c.remaining_ms;
    Events events;
    // Taken before create, so the measured time cannot be shorter than the connection's own.
    const auto created = std::chrono::steady_clock::now();
    Connection host(settings, url, events);
    if (c.joins) ASSERT_TRUE(events.wait_event("joined"));
    ASSERT_TRUE(service->wait_for(has({{"ev", "call"}, {"name", "join"}})));
    if (c.push) {
      service->command({{"op", "push"}, {"to", "host"}, {"message", message_to_host("m-1", cancel_signal(epoch))}});
      // The call must be pending before the route's deadline passes, or the case would test
      // nothing more than the first one.
      ASSERT_TRUE(service->wait_for(has({{"ev", "call"}, {"name", "ack"}})));
    }
    ASSERT_EQ(events.closed_reason(), c.reason);
    const auto elapsed = std::chrono::steady_clock::now() - created;
    // The lower bound catches a connection that ends early, the upper one a deadline that is
    // missed or added to another.
    EXPECT_GE(elapsed, c.earliest);
    EXPECT_LE(elapsed, c.latest);
    if (!c.joins) {
      for (const auto& e : events.all()) EXPECT_NE(e.at("event"), "joined");
    }
  }
}

// 128 calls may be pending; the 129th ends the connection at once.
TEST_F(SignalingConnection, HundredTwentyNinthPendingCallFails) {
  // Calls to "send" stay unanswered and so remain pending, one for each signal.
  start({{"silent", {"send"}}});
  Events events;
  auto host = joined_host(events);
  ASSERT_TRUE(host);
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 1; i <= 128; ++i) {
    ASSERT_EQ(host->send(candidate_signal(epoch)), 1) << i;
    // Waiting after each send keeps the queue nearly empty. It holds 64 entries, so 128 sends in a
    // row could hit that limit instead of the one tested here.
    ASSERT_TRUE(service->wait_count(has({{"ev", "call"}, {"name", "send"}}), i)) << i;
  }
  ASSERT_EQ(host->send(candidate_signal(epoch)), 1);  // queued; the call itself fails on the worker
  EXPECT_EQ(events.closed_reason(), "SIGNALING_FAILED");
  // Before any of the 8 s call deadlines, and the 129th call never went out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  // The service saw the 128 pending calls and nothing of the last.
  EXPECT_EQ(calls("send"), 128u);
}

TEST_F(SignalingConnection, FullQueueRefusesAndEndsTheConnection) {
  start();
  Events events;
  // These promises and the hook's flag are declared before `host`, so they outlive the connection
  // whose worker uses them.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::atomic<bool> hold{true};
  // The worker stays inside the "joined" callback until the queue is full.
  events.hook = [&](const json& e) {
    // `exchange` lets one event through; setting the promise a second time would throw.
    if (e.at("event") == "joined" && hold.exchange(false)) {
      holding.set_value();
      released.wait();
    }
  };
  auto host = connect(Role::host, events);
  // Sends may start only when the worker is known to be inside the hook; otherwise it could empty
  // the queue while the test fills it.
  ASSERT_EQ(holding.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The loop stops after 65 accepted sends at the latest, so a queue without a limit fails the
  // count instead of running forever.
  int accepted = 0;
  while (accepted <= 64 && host->send(candidate_signal(epoch)) == 1) ++accepted;
  // Nothing else is queued while the worker is held: exactly the 64 sends fit.
  EXPECT_EQ(accepted, 64);
  // The worker has to leave the hook first, since it is the one that reports the end.
  release.set_value();
  EXPECT_EQ(events.closed_reason(), "SIGNALING_QUEUE_LIMIT");
}

TEST_F(SignalingConnection, CancelEndsSilently) {
  start();
  Events events;
  auto host = joined_host(events);
  ASSERT_TRUE(host);
  orv_signaling_cancel(host->handle());
  // Cancel takes effect for the caller at once, without waiting for the worker.
  EXPECT_EQ(host->send(candidate_signal(epoch)), -1);
  // This normally ends a connection with SIGNALING_ROOM_CLOSED; after a cancel it must go
  // unreported.
  service->command({{"op", "closed"}, {"to", "host"}});
  // Destroying before the check makes the event list final.
  host.reset();  // destroy returns once the worker and the client have ended
  for (const auto& e : events.all()) EXPECT_NE(e.at("event"), "closed");
}

// Destroy from inside on_event returns, ends the connection without another
// event, and the worker closes the socket on its way out.
TEST_F(SignalingConnection, DestroyFromInsideTheCallback) {
  start();
  // Waiting for the sync: delivered only if the connection went on.
  service->command({{"op", "queue"}, {"to", "host"}, {"message", message_to_host("q-1", cancel_signal(epoch))}});
  Events events;
  // The hook may run before create has returned the handle, so it waits for this value, for at
  // most 5 seconds. The atomic makes the handover between the threads well defined.
  std::atomic<void*> handle{nullptr};
  std::atomic<bool> returned{false};
  events.hook = [&](const json& e) {
    if (e.at("event") != "joined") return;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handle.load() == nullptr && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    orv_signaling_destroy(handle.load());
    returned = true;
  };
  const std::string text = config(session, Role::host, url, epoch).dump();
  // Made without `Connection`, whose destructor would destroy the handle a second time.
  handle = orv::internet::signaling::create(text.data(), static_cast<std::uint32_t>(text.size()), events.callbacks(),
                                            &events, orv::internet::signaling::Service::from_url(url));
  ASSERT_NE(handle.load(), nullptr);
  // The event is recorded after the hook has returned, so seeing "joined" means that destroy has
  // come back and `returned` is set.
  ASSERT_TRUE(events.wait_event("joined"));
  EXPECT_TRUE(returned.load());
  // Waiting until the service sees the socket close gives late events their chance to appear
  // before the list is read.
  EXPECT_TRUE(service->wait_for(has({{"ev", "disconnected"}, {"who", "host"}})));
  // Nothing after "joined": neither the sync's messages nor a "closed".
  const auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].at("event"), "joined");
}

// The interface promises calls from any host thread: sends from several
// threads (and from inside on_event), a cancel racing them, then both
// connections destroyed from two threads at once. Run under ThreadSanitizer.
TEST_F(SignalingConnection, SendCancelAndDestroyFromSeveralThreads) {
  // The outcome depends on how the threads interleave, so the whole race is run three times.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    start();
    Events host_events, player_events;
    std::atomic<int> answered_inside{0};
    // Set after `connect` returns, while the hook may already be running on the worker. A null
    // handle would also give -1.
    std::atomic<void*> host_handle{nullptr};
    host_events.hook = [&](const json& e) {  // worker thread
      // Adds 1 when the send is refused. "{}" is not a valid signal, so -1 is the expected answer,
      // and a lock held during the callback would show up as a hang.
      if (is_signal(e, "candidate")) answered_inside += orv_signaling_send(host_handle.load(), "{}", 2) == -1;
    };
    auto host = connect(Role::host, host_events);
    host_handle = host->handle();
    auto player = connect(Role::player, player_events);
    ASSERT_TRUE(host_events.wait_event("joined"));
    ASSERT_TRUE(player_events.wait_event("joined"));

    std::atomic<bool> player_cancelled{false};
    std::atomic<int> accepted{0}, refused{0}, after_cancel_accepted{0}, other{0};
    // The flag is read before the send and set after cancel has returned. A send that saw it must
    // therefore be refused, while one that overlaps the cancel may go either way.
    auto sender = [&](Connection& connection, bool is_player) {
      for (int i = 0; i < 40; ++i) {
        const bool cancelled_before = is_player && player_cancelled.load();
        const int result = connection.send(candidate_signal(epoch, i % 17));
        (result == 1 ? accepted : result == -1 ? refused : other)++;
        if (cancelled_before && result == 1) ++after_cancel_accepted;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    std::vector<std::thread> threads;
    // Three threads per side with 40 sends each make 120 sends on each handle.
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back(sender, std::ref(*player), true);
      threads.emplace_back(sender, std::ref(*host), false);
    }
    threads.emplace_back([&] {
      // A sender sleeps at least 40 ms in total, so a cancel after about 20 ms normally falls in
      // the middle of the sends.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      orv_signaling_cancel(player->handle());
      player_cancelled = true;
    });
    for (auto& t : threads) t.join();

    // Anything but 1 or -1 would be a result outside the interface.
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(after_cancel_accepted.load(), 0);
    EXPECT_GT(accepted.load(), 0);
    EXPECT_GT(refused.load(), 0);  // at least the player's sends after the cancel
    // Makes sure that the host's hook has had a candidate to react to, on which the last check of
    // the round depends.
    EXPECT_TRUE(host_events.wait_for([](const json& e) { return is_signal(e, "candidate"); }));
    // The player was cancelled, and a cancelled connection ends without a "closed" event.
    for (const auto& e : player_events.all()) EXPECT_NE(e.at("event"), "closed");

    // Both destroyed at once from two threads, each within a bounded time.
    auto destroy_host = std::async(std::launch::async, [&] { host.reset(); });
    // `std::launch::async` forces a thread of its own; a deferred call would run only when asked
    // for and the two would not overlap.
    auto destroy_player = std::async(std::launch::async, [&] { player.reset(); });
    EXPECT_EQ(destroy_host.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(destroy_player.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    // Read after the host is gone, so no callback can still change the number.
    EXPECT_GT(answered_inside.load(), 0);  // "{}" from inside on_event is refused, not deadlocked
  }
}

// Each broken TLS set-up ends in a connection failure; the good one joins.
TEST_F(SignalingConnection, TlsVerification) {
  struct Case {
    const char* name;
    // A function, so that a certificate is issued when its case runs, not while the table is
    // built.
    std::function<ServerFiles()> files;
    json tls;
    const char* reason;
  };
  auto& p = pki();
  // Each failing case differs from the good one in a single point. The expired certificate comes
  // from the trusted CA and was valid from two hours ago to one hour ago. "*.localhost" covers
  // a.localhost but not localhost itself. The lowered cipher level lets the server offer TLS 1.1
  // at all, so that the refusal is the client's.
  const Case cases[] = {
      {"trusted certificate for the host", [&] { return p.localhost; }, json::object(), ""},
      {"certificate for another host", [&] { return p.trusted.issue("other", {"other.example"}); }, json::object(),
       "SIGNALING_CONNECT_FAILED"},
      {"expired certificate", [&] { return p.trusted.issue("expired", {"localhost"}, -7200, -3600); }, json::object(),
       "SIGNALING_CONNECT_FAILED"},
      {"untrusted CA", [&] { return p.stranger.issue("stranger", {"localhost"}); }, json::object(),
       "SIGNALING_CONNECT_FAILED"},
      {"server limited to TLS 1.1", [&] { return p.localhost; },
       {{"minVersion", "TLSv1.1"}, {"maxVersion", "TLSv1.1"}, {"ciphers", "DEFAULT:@SECLEVEL=0"}},
       "SIGNALING_CONNECT_FAILED"},
      {"wildcard needs one more label", [&] { return p.trusted.issue("wild", {"*.localhost"}); }, json::object(),
       "SIGNALING_CONNECT_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started directly and not through `start`, which uses the good certificate and default TLS
    // options.
    service = start_service(session, c.files(), c.tls);
    url = service_url(*service);
    Events events;
    auto host = connect(Role::host, events);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(events.wait_event("joined"));
    } else {
      EXPECT_EQ(events.closed_reason(), c.reason);
      // A wait of zero only looks at what has been logged: no client may have got past the TLS
      // handshake to a connection.
      EXPECT_FALSE(service->wait_for(has({{"ev", "connected"}}), std::chrono::milliseconds(0)));
    }
  }
}

TEST_F(SignalingConnection, TokenNeverAppearsInEvents) {
  start();
  Session other = session;
  // Each of the three parts contains "secret", so an event that repeats just one part of the token
  // is caught too.
  other.host_token = "secret-header.secret-body.secret-signature";
  Events events;
  Connection host(config(other, Role::host, url, epoch), url, events);
  // The denial must have arrived, otherwise the loop below would have nothing to search.
  ASSERT_EQ(events.closed_reason(), "SIGNALING_AUTH_DENIED");
  for (const auto& e : events.all()) EXPECT_EQ(e.dump().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace orv::test
