// Binding, the bootstrap exchange and the input path between two real peers,
// driven through the C interface. The test builds the binding document from
// the peers' own "description" events (their "dtls_sha256"), as the pairing
// service would, and relays everything the signaling path would carry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "binding_documents.h"
#include "host_application.h"
#include "session_events.h"
#include "isolated_network.h"
#include "orv/internet/canonical.h"
#include "orv_webrtc.h"

namespace orv::test {
namespace {

constexpr const char* attempt_id = internet_attempt_id;
constexpr const char* control_id = "c0000000000000000000000000000001";
constexpr const char* extension_id = "e0000000000000000000000000000001";
constexpr const char* callback_id = "f0000000000000000000000000000001";
constexpr const char* input_id = "10000000000000000000000000000001";
constexpr const char* ordered_id = "20000000000000000000000000000001";
constexpr const char* media_control_id = "30000000000000000000000000000001";


// A connected Host and Player with a control stream open (so the bootstrap
// stream is up on both sides), and the binding their descriptions call for.
struct Connected {
  HostSide host, player;
  json binding;
  // `setup` prepares the two host applications before their peers exist.
  Connected(const json& host_config = bindable_config("host"), const json& player_config = bindable_config("player"),
            const json& scopes = json{"screen", "audio", "input"},
            const std::function<void(HostSide& host, HostSide& player)>& setup = nullptr) {
    relay(host, player);
    relay(player, host);
    if (setup) setup(host, player);
    EXPECT_NE(host.create(host_config), nullptr);
    EXPECT_NE(player.create(player_config), nullptr);
    EXPECT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
    EXPECT_EQ(orv_webrtc_open(player.handle(), "control", control_id), 1);
    EXPECT_TRUE(stream_event(host, "stream_open", control_id) && stream_event(player, "stream_open", control_id));
    const auto offer = player.wait_for_event("description");
    const auto answer = host.wait_for_event("description");
    EXPECT_TRUE(offer && answer);
    binding = binding_for((*answer)["dtls_sha256"], (*offer)["dtls_sha256"], scopes);
    // A host binds once its side is ready.
    EXPECT_TRUE(host.wait_for_event("ready") && player.wait_for_event("ready"));
  }
  // Binds both sides and waits for the Player's re-offer to be answered.
  bool bind_both() {
    const auto text = bind_text(binding);
    if (bind_peer(host, text) != 1 || bind_peer(player, text) != 1) return false;
    const auto answered = [](const json& e) { return named(e, "description") && e["negotiation_epoch"] == 2; };
    if (host.wait_for(answered) && player.wait_for(answered)) return true;
    for (auto* side : {&host, &player}) {
      for (const auto& event : side->events()) {
        if (!named(event, "description") && !named(event, "candidate") && !statistics_event(event)) {
          ADD_FAILURE() << event.dump();
        }
      }
    }
    return false;
  }
  // Opens a stream from `side` and waits for `side` to report it open.
  bool open(HostSide& side, const char* kind, const char* id) {
    return orv_webrtc_open(side.handle(), kind, id) == 1 && stream_event(side, "stream_open", id).has_value();
  }
};

TEST(Binding, FullBindOnBothSidesAgreesAndThePlayerReoffers) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Connected pair;
  ASSERT_TRUE(pair.bind_both());
  const auto digest = internet::canonical_digest(pair.binding);
  for (auto* side : {&pair.host, &pair.player}) {
    const auto bound = side->wait_for_event("bound");
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, (json{{"event", "bound"}, {"binding_digest", digest}, {"media_negotiation_epoch", 2}}));
  }
  // Bound, the gated kinds open for their creators.
  EXPECT_TRUE(pair.open(pair.player, "extension", extension_id));
  EXPECT_TRUE(pair.open(pair.host, "callback", callback_id));
  EXPECT_TRUE(stream_event(pair.host, "stream_open", extension_id));
  EXPECT_TRUE(stream_event(pair.player, "stream_open", callback_id));
  const std::string hello = "over a gated stream";
  EXPECT_EQ(orv_webrtc_write(pair.player.handle(), extension_id, hello.data(), hello.size()), 1);
  EXPECT_TRUE(eventually([&] { return pair.host.stream_message_count() == 1; }));
  EXPECT_EQ(pair.host.stream_messages().at(0).bytes, hello);
  // Bound, prepared and renegotiated, both sides are media-ready in epoch 1.
  for (auto* side : {&pair.host, &pair.player}) {
    const auto ready = side->wait_for_event("media_ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, (json{{"event", "media_ready"}, {"binding_digest", digest}, {"media_epoch", 1},
                            {"transport_epoch", 7}}));
  }
  EXPECT_FALSE(has_event(pair.host, "closed"));
  EXPECT_FALSE(has_event(pair.player, "closed"));
}

// Connected, with the bootstrap stream open, each side announces "ready" once:
// the route and the DTLS fingerprints of its own description and the other
// side's. A host application that binds the moment "ready" arrives, with a
// binding built from those two fingerprints, is always accepted.
TEST(Binding, ReadyNamesBothFingerprintsAndBindingFollowsAtOnce) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  for (int round = 0; round < 2; ++round) {
    std::atomic<int> host_bind{0}, player_bind{0};  // outlive the peers that write them
    HostSide host, player;
    relay(host, player);
    relay(player, host);
    const auto bind_on_ready = [](HostSide& side, std::atomic<int>& result, bool is_host) {
      side.on_event = [forward = side.on_event, &result, is_host](HostSide& self, const json& event) {
        forward(self, event);
        if (!named(event, "ready")) return;
        const auto local = event["local_dtls_sha256"].get<std::string>();
        const auto remote = event["remote_dtls_sha256"].get<std::string>();
        const auto binding = is_host ? binding_for(local, remote, json{"screen", "audio"})
                                     : binding_for(remote, local, json{"screen", "audio"});
        result = bind_peer(self, bind_text(binding));
      };
    };
    bind_on_ready(host, host_bind, true);
    bind_on_ready(player, player_bind, false);
    ASSERT_NE(host.create(bindable_config("host")), nullptr);
    ASSERT_NE(player.create(bindable_config("player")), nullptr);
    ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);

    const auto offer = player.wait_for_event("description");
    const auto answer = host.wait_for_event("description");
    ASSERT_TRUE(offer && answer);
    const auto host_ready = host.wait_for_event("ready", 15s);
    const auto player_ready = player.wait_for_event("ready", 15s);
    ASSERT_TRUE(host_ready && player_ready) << round;
    EXPECT_EQ(*host_ready, (json{{"event", "ready"},
                                 {"route", "direct"},
                                 {"local_dtls_sha256", (*answer)["dtls_sha256"]},
                                 {"remote_dtls_sha256", (*offer)["dtls_sha256"]}}));
    EXPECT_EQ(*player_ready, (json{{"event", "ready"},
                                   {"route", "direct"},
                                   {"local_dtls_sha256", (*offer)["dtls_sha256"]},
                                   {"remote_dtls_sha256", (*answer)["dtls_sha256"]}}));
    for (auto* side : {&host, &player}) {
      EXPECT_TRUE(side->wait_for_event("media_ready", 15s)) << round << (side == &host ? " host" : " player");
    }
    EXPECT_EQ(host_bind.load(), 1);
    EXPECT_EQ(player_bind.load(), 1);
    // The cycle goes on; "ready" stays single and the unchanged route is not
    // announced again.
    for (auto* side : {&host, &player}) {
      const auto count = [side](const char* name) {
        int n = 0;
        for (const auto& event : side->events()) n += named(event, name) ? 1 : 0;
        return n;
      };
      const int stats_before = count("stats");
      EXPECT_TRUE(eventually([&] { return count("stats") >= stats_before + 2; }, 5s));
      EXPECT_EQ(count("ready"), 1);
      EXPECT_EQ(count("route"), 0);
      EXPECT_FALSE(has_event(*side, "closed"));
    }
  }
}

TEST(Binding, BindingBeforeTheRemoteDescriptionIsRefused) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide player;
  ASSERT_NE(player.create(bindable_config("player")), nullptr);
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  ASSERT_TRUE(player.wait_for_event("description"));
  const auto text = bind_text(binding_for(std::string(64, '1'), std::string(64, '2'), json{"screen", "audio"}));
  ASSERT_EQ(bind_peer(player, text), 1);
  EXPECT_EQ(closed_reason(player), "RTC_OPERATION_FAILED");
}

// What the other side puts on the bootstrap stream after both are bound.
TEST(Binding, BootstrapMessagesThatEndTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {
      {"a bound with another digest", json{{"op", "bound"}, {"binding_digest", std::string(64, 'd')}}.dump()},
      {"513 bytes", std::string(513, ' ')},
      {"an operation nobody speaks", json{{"op", "wave"}}.dump()},
  };
  for (const auto& c : cases) {
    Connected pair;
    ASSERT_TRUE(pair.bind_both()) << c.name;
    ASSERT_EQ(orv_webrtc_write(pair.player.handle(), attempt_id, c.message.data(), c.message.size()), 1) << c.name;
    EXPECT_EQ(closed_reason(pair.host), "RTC_OPERATION_FAILED") << c.name;
  }
}

TEST(Binding, DifferentBindingsOnTheTwoSidesEndTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Connected pair;
  auto other = pair.binding;
  other["expires_at"] = "2031-01-01T00:00:00Z";
  ASSERT_EQ(bind_peer(pair.host, bind_text(pair.binding)), 1);
  ASSERT_EQ(bind_peer(pair.player, bind_text(other)), 1);
  EXPECT_EQ(closed_reason(pair.host), "RTC_OPERATION_FAILED");
  EXPECT_EQ(closed_reason(pair.player), "RTC_OPERATION_FAILED");
}

TEST(Binding, SecondBindIsRefused) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Connected pair;
  ASSERT_TRUE(pair.bind_both());
  ASSERT_EQ(bind_peer(pair.host, bind_text(pair.binding)), 1);
  EXPECT_EQ(closed_reason(pair.host), "RTC_OPERATION_FAILED");
}

TEST(Binding, ABindingTheVerifierRefusesEndsTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Connected pair;
  pair.host.verify_answer = 0;
  ASSERT_EQ(bind_peer(pair.host, bind_text(pair.binding)), 1);
  EXPECT_EQ(closed_reason(pair.host), "RTC_OPERATION_FAILED");
  EXPECT_FALSE(has_event(pair.host, "bound"));
}

// Once bound, the other side's certificate is the one the binding names: an
// offer naming another ends the session as a failed operation.
TEST(Binding, ARemoteDescriptionNamingAnotherCertificateEndsTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Connected pair;
  ASSERT_TRUE(pair.bind_both());
  const auto reoffer =
      pair.player.wait_for([](const json& e) { return named(e, "description") && e["negotiation_epoch"] == 2; });
  ASSERT_TRUE(reoffer);
  std::string other_certificate = "a=fingerprint:sha-256 AB";
  for (int i = 1; i < 32; ++i) other_certificate += ":AB";
  const auto sdp = std::regex_replace((*reoffer)["sdp"].get<std::string>(),
                                      std::regex("a=fingerprint:sha-256 [0-9A-Fa-f:]+"), other_certificate);
  ASSERT_NE(sdp, (*reoffer)["sdp"].get<std::string>());
  ASSERT_EQ(orv_webrtc_description(pair.host.handle(), "offer", sdp.c_str(), 3), 1);
  EXPECT_EQ(closed_reason(pair.host), "RTC_OPERATION_FAILED");
}

// A host application may hold its own lock around destroy and take the same
// lock inside `permitted`: a write asking the permission on another thread
// then waits for that lock, and destroy must not wait for the write.
TEST(Binding, DestroyNeverWaitsForAPermissionQuestionOfAWrite) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  std::mutex host_lock;
  std::atomic<std::thread::id> writer_thread{};
  std::atomic<bool> writer_asking{false};
  Connected pair(bindable_config("host"), bindable_config("player"), json{"screen", "audio", "input"},
                 [&](HostSide& host, HostSide&) {
                   host.on_permitted = [&] {
                     if (std::this_thread::get_id() != writer_thread.load()) return;
                     writer_asking = true;
                     std::lock_guard wait_for_host(host_lock);
                   };
                 });
  ASSERT_TRUE(pair.bind_both());
  ASSERT_TRUE(pair.open(pair.host, "callback", callback_id));
  std::unique_lock held(host_lock);
  std::thread writer([&] {
    writer_thread = std::this_thread::get_id();
    orv_webrtc_write(pair.host.handle(), callback_id, "x", 1);
  });
  ASSERT_TRUE(eventually([&] { return writer_asking.load(); }, 10s));
  auto destroyed = std::async(std::launch::async, [&] { pair.host.destroy(); });
  // Waiting for the write is the fault; letting the host's lock go undoes it,
  // so the test fails and still ends with everything released.
  EXPECT_EQ(destroyed.wait_for(15s), std::future_status::ready)
      << "destroy waited for a write blocked in the host's permission callback";
  held.unlock();
  writer.join();
}

// The tick asks the host's permission once a round, not once for every stream.
TEST(Binding, TheTickAsksThePermissionOnceARoundHoweverManyStreams) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  std::atomic<int> asked{0};
  Connected pair(bindable_config("host"), bindable_config("player"), json{"screen", "audio", "input"},
                 [&](HostSide& host, HostSide&) { host.on_permitted = [&] { ++asked; }; });
  ASSERT_TRUE(pair.bind_both());
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    char id[33];
    std::snprintf(id, sizeof id, "e%031d", i);
    ids.push_back(id);
    ASSERT_TRUE(pair.open(pair.player, "extension", id));
  }
  for (const auto& id : ids) ASSERT_TRUE(stream_event(pair.host, "stream_open", id));
  // A second of the Host's ticks (100 of them) with fifteen streams open.
  asked = 0;
  std::this_thread::sleep_for(1s);
  const int per_second = asked.load();
  EXPECT_GT(per_second, 0);
  EXPECT_LT(per_second, 400) << "the permission is asked for every stream on every tick";
}

TEST(Binding, TelevisionPlayerOpensItsOwnInputStreams) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  auto player_config = bindable_config("player");
  player_config["android_tv"] = true;
  Connected pair(bindable_config("host"), player_config);
  ASSERT_TRUE(pair.bind_both());
  const auto input = pair.player.wait_for([](const json& e) { return named(e, "stream_open") && e["kind"] == "input"; });
  const auto ordered =
      pair.player.wait_for([](const json& e) { return named(e, "stream_open") && e["kind"] == "input-ordered"; });
  ASSERT_TRUE(input && ordered);
  EXPECT_NE((*input)["id"], (*ordered)["id"]);
  EXPECT_EQ((*input)["incoming"], false);
}

std::string packet(std::size_t len, std::uint8_t marker) {
  std::string bytes(len, '\x01');
  bytes[4] = static_cast<char>(marker);
  return bytes;
}

// A bound pair with the input scope and the Player's three input streams open.
struct WithInput : Connected {
  explicit WithInput(const json& host_config = bindable_config("host")) : Connected(host_config) {
    EXPECT_TRUE(bind_both());
    EXPECT_TRUE(open(player, "input", input_id));
    EXPECT_TRUE(open(player, "input-ordered", ordered_id));
    EXPECT_TRUE(open(player, "media-control", media_control_id));
    EXPECT_TRUE(stream_event(host, "stream_open", media_control_id));
  }
};

TEST(Input, PacketsWithTheirDirectionMarkersArriveBothWays) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  WithInput pair;
  const auto to_host = packet(32, 3);
  const auto to_player = packet(1200, 4);
  const auto ordered = packet(100, 5);
  EXPECT_EQ(orv_webrtc_input(pair.player.handle(), to_host.data(), to_host.size()), 1);
  EXPECT_EQ(orv_webrtc_input(pair.host.handle(), to_player.data(), to_player.size()), 1);
  EXPECT_EQ(orv_webrtc_write(pair.player.handle(), ordered_id, ordered.data(), ordered.size()), 1);
  EXPECT_EQ(orv_webrtc_input(pair.player.handle(), to_host.data(), 1201), -1);
  ASSERT_TRUE(eventually([&] { return pair.host.input_packets().size() == 2 && pair.player.input_packets().size() == 1; }));
  auto at_host = pair.host.input_packets();
  std::sort(at_host.begin(), at_host.end());  // the two streams are independent
  auto expected = std::vector<std::string>{to_host, ordered};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(at_host, expected);
  EXPECT_EQ(pair.player.input_packets().at(0), to_player);
  // The Host never reports the Player's input streams open.
  for (const auto& event : pair.host.events()) {
    if (named(event, "stream_open")) EXPECT_NE(event["id"], input_id);
  }
}

// The C interface is called from any thread: several host threads write,
// send input, open and close streams at once, then cancel and destroy race
// the writers. Every message a write accepted on a stream closed in order
// arrives; nothing arrives that was not accepted; control messages keep their
// order per writer.
TEST(Input, HostThreadsCallTheInterfaceAtOnce) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  WithInput pair;
  void* const player = pair.player.handle();
  constexpr int writers = 3;
  const auto message_of = [](int writer, std::uint32_t n) {
    std::string text(16, '.');
    std::snprintf(text.data(), text.size(), "%d:%08u", writer, n);
    return text;
  };
  const auto arrived_on = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& message : pair.host.stream_messages()) n += message.id == id;
    return n;
  };
  // Extension streams closed while three threads write to them.
  for (int round = 0; round < 8; ++round) {
    char id[33];
    std::snprintf(id, sizeof id, "e%031d", round);
    ASSERT_TRUE(pair.open(pair.player, "extension", id));
    ASSERT_TRUE(stream_event(pair.host, "stream_open", id));
    std::atomic<int> accepted{0};
    std::atomic<bool> round_over{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        for (std::uint32_t n = 0; !round_over.load(); ++n) {
          const auto text = message_of(w, n);
          // A few thousand messages a second in all: the receiving side
          // handles one posted task per message and ends a session that
          // outruns its queue.
          if (orv_webrtc_write(player, id, text.data(), static_cast<unsigned>(text.size())) == 1) ++accepted;
          std::this_thread::sleep_for(500us);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + round * 10));
    // The writers keep the post queue busy: a refused close is asked again.
    const bool close_posted = eventually([&] { return orv_webrtc_close_stream(player, id) == 1; }, 5s, 1ms);
    std::this_thread::sleep_for(20ms);  // writes go on against the closing stream
    round_over = true;
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(close_posted) << round;
    ASSERT_TRUE(stream_event(pair.host, "stream_closed", id)) << round;
    EXPECT_GT(accepted.load(), 0) << round;
    EXPECT_EQ(arrived_on(id), static_cast<std::size_t>(accepted.load())) << "round " << round;
  }
  // Control writes, input packets and a close of an unknown stream race a
  // cancel and a destroy from two more threads.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> accepted(writers);
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (std::uint32_t n = 0; !stop.load(); ++n) {
        const auto text = message_of(w, n);
        if (orv_webrtc_write(player, control_id, text.data(), static_cast<unsigned>(text.size())) == 1) {
          accepted[w].push_back(text);
        }
        std::this_thread::sleep_for(500us);
      }
    });
  }
  threads.emplace_back([&] {
    const auto to_host = packet(32, 3);
    while (!stop.load()) {
      orv_webrtc_input(player, to_host.data(), to_host.size());
      orv_webrtc_close_stream(player, "ffffffffffffffffffffffffffffffff");
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  std::thread canceller([&] { orv_webrtc_cancel(player); });
  std::thread destroyer([&] { pair.player.destroy(); });
  canceller.join();
  destroyer.join();
  stop = true;
  for (auto& thread : threads) thread.join();
  // What the Host got on the control stream: accepted messages, in each
  // writer's order.
  std::vector<std::size_t> next(writers, 0);
  for (const auto& message : pair.host.stream_messages()) {
    if (message.id != control_id) continue;
    const int w = message.bytes[0] - '0';
    ASSERT_TRUE(w >= 0 && w < writers) << message.bytes;
    auto& list = accepted[w];
    const auto found = std::find(list.begin() + static_cast<std::ptrdiff_t>(next[w]), list.end(), message.bytes);
    ASSERT_NE(found, list.end()) << "not accepted, or out of order: " << message.bytes;
    next[w] = static_cast<std::size_t>(found - list.begin()) + 1;
  }
  EXPECT_GT(pair.host.input_packets().size(), 0u);
}

// A packet that breaks a rule retires input on both sides: the three input
// streams close and the session goes on without them.
TEST(Input, APacketBreakingTheRulesRetiresInput) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* name;
    const char* stream;
    std::string bytes;
  } cases[] = {
      {"marker for the Player sent to the Host", input_id, packet(32, 4)},
      {"31 bytes on the ordered stream", ordered_id, packet(31, 5)},
      {"ordered marker on the unordered stream", input_id, packet(64, 5)},
  };
  for (const auto& c : cases) {
    WithInput pair;
    ASSERT_EQ(orv_webrtc_write(pair.player.handle(), c.stream, c.bytes.data(), c.bytes.size()), 1) << c.name;
    for (auto* side : {&pair.host, &pair.player}) {
      for (const char* id : {input_id, ordered_id, media_control_id}) {
        EXPECT_TRUE(stream_event(*side, "stream_closed", id)) << c.name << " " << id;
      }
    }
    EXPECT_TRUE(pair.host.input_packets().empty()) << c.name;
    const auto good = packet(32, 3);
    EXPECT_EQ(orv_webrtc_input(pair.player.handle(), good.data(), good.size()), 0) << c.name;
    // Opening an input stream again is answered with its close; the session goes on.
    ASSERT_EQ(orv_webrtc_open(pair.player.handle(), "input", "40000000000000000000000000000001"), 1);
    EXPECT_TRUE(stream_event(pair.player, "stream_closed", "40000000000000000000000000000001")) << c.name;
    EXPECT_FALSE(has_event(pair.host, "closed")) << c.name;
    EXPECT_FALSE(has_event(pair.player, "closed")) << c.name;
  }
}

// The Host's application withdraws its permission: the Host drains (input
// released, gated streams closed, media ended) and closes when the drain ends.
// A media-ready session is continuous: its attempt deadline no longer cuts the
// drain short.
TEST(Input, WithdrawnPermissionDrainsThenCloses) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    int remaining_ms;
    const char* reason;
  } cases[] = {{60000, "NATIVE_PERMISSION_ENDED"}, {4000, "NATIVE_PERMISSION_ENDED"}};
  for (const auto& c : cases) {
    auto host_config = bindable_config("host");
    host_config["remaining_ms"] = c.remaining_ms;
    WithInput pair(host_config);
    ASSERT_TRUE(pair.host.wait_for_event("media_ready")) << c.remaining_ms;
    ASSERT_TRUE(pair.open(pair.player, "extension", extension_id));
    ASSERT_TRUE(pair.open(pair.host, "callback", callback_id));
    pair.host.permitted_answer = 0;
    ASSERT_TRUE(pair.host.wait_for_event("media_ended")) << c.remaining_ms;
    // While it drains, the ungated control stream still carries data; the
    // gated streams are gone, and input is refused.
    EXPECT_EQ(orv_webrtc_write(pair.host.handle(), control_id, "x", 1), 1);
    EXPECT_EQ(orv_webrtc_write(pair.host.handle(), callback_id, "x", 1), 0);
    const auto to_player = packet(32, 4);
    EXPECT_EQ(orv_webrtc_input(pair.host.handle(), to_player.data(), to_player.size()), -1);
    ASSERT_EQ(closed_reason(pair.host), c.reason) << c.remaining_ms;
    std::vector<json> drained;
    bool draining = false;
    for (const auto& event : pair.host.events()) {
      draining = draining || named(event, "input_released");
      if (draining && !statistics_event(event)) drained.push_back(event);
    }
    const std::vector<json> expected = {
        {{"event", "input_released"}},
        {{"event", "stream_closed"}, {"id", extension_id}, {"kind", "extension"}},
        {{"event", "stream_closed"}, {"id", callback_id}, {"kind", "callback"}},
        {{"event", "media_ended"}, {"reason", "NATIVE_PERMISSION_ENDED"}},
        {{"event", "closed"}, {"reason", c.reason}},
    };
    EXPECT_EQ(json(drained), json(expected)) << c.remaining_ms;
  }
}

}  // namespace
}  // namespace orv::test
