// orv-demo: the peer engine end to end in one process. The program plays the
// host application on both sides through the engine's C interface: it makes a
// Host and a Player, relays their descriptions and candidates as the signaling
// path would, binds both with a binding document built from their own DTLS
// digests, talks over a control stream, sends input from the Player to the
// Host, and ends the session. Everything runs in a private network namespace
// with a veth pair, because the WebRTC library ignores loopback interfaces.
//
// Exit status: 0 when every step happened, 1 on a failure or a step that did
// not happen within its time limit, 77 when the namespace cannot be made (not
// root).
#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding_documents.h"
#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"
#include "timeline.h"

namespace orv::demo {
namespace {

using orv::test::HostSide;
using orv::test::json;

constexpr auto step_limit = std::chrono::seconds(10);
constexpr const char* control_id = "c0000000000000000000000000000001";
constexpr const char* input_id = "10000000000000000000000000000001";
constexpr const char* ordered_id = "20000000000000000000000000000001";
constexpr const char* media_control_id = "30000000000000000000000000000001";
constexpr int messages_each_way = 3;
constexpr int input_packets = 3;
// An input packet for the Host: at least 32 bytes, byte 4 the direction marker.
constexpr std::size_t input_packet_size = 32;
constexpr char to_host_marker = 3;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void require(bool condition, const std::string& what) {
  if (!condition) throw Failure(what);
}

bool named(const json& event, const std::string& name) { return event.value("event", "") == name; }

// One side of the demo: the host application stand-in, printing every event
// and message to the timeline.
struct Side {
  std::string name;
  HostSide app;

  json wait(const std::function<bool(const json&)>& match, const std::string& what) {
    const auto event = app.wait_for(match, step_limit);
    require(event.has_value(), name + ": no " + what + " within " + std::to_string(step_limit.count()) + " s");
    return *event;
  }
  json wait_stream_open(const std::string& id) {
    return wait([&](const json& e) { return named(e, "stream_open") && e.value("id", "") == id; },
                "stream_open for " + id);
  }
  std::vector<std::string> messages_on(const std::string& id) {
    std::vector<std::string> found;
    for (const auto& message : app.stream_messages()) {
      if (message.id == id) found.push_back(message.bytes);
    }
    return found;
  }
};

// Prints `side`'s events and messages and forwards its descriptions and
// candidates to `other`.
void wire(Timeline& timeline, Side& side, Side& other) {
  orv::test::relay(side.app, other.app);
  auto forward = side.app.on_event;
  side.app.on_event = [&timeline, &side, forward](HostSide& app, const json& event) {
    timeline.event(side.name, event);
    forward(app, event);
  };
  side.app.on_stream_message = [&timeline, &side](const HostSide::StreamMessage& message) {
    timeline.message(side.name, message.id, message.bytes);
  };
}

bool wait_until(const std::function<bool()>& condition) {
  return orv::test::eventually(condition, std::chrono::duration_cast<std::chrono::milliseconds>(step_limit));
}

void run(Timeline& timeline, Side& host, Side& player) {
  wire(timeline, host, player);
  wire(timeline, player, host);

  require(host.app.create(orv::test::bindable_config("host")) != nullptr, "the engine refused the Host configuration");
  timeline.note("host", "peer created");
  require(player.app.create(orv::test::bindable_config("player")) != nullptr,
          "the engine refused the Player configuration");
  timeline.note("player", "peer created");

  // The Player offers and opens the control stream; both sides report it open
  // once ICE, DTLS and SCTP are up.
  require(orv_webrtc_offer(player.app.handle(), 0) == 1, "the Player's offer was refused");
  require(orv_webrtc_open(player.app.handle(), "control", control_id) == 1, "opening the control stream was refused");
  player.wait_stream_open(control_id);
  host.wait_stream_open(control_id);
  timeline.note("demo", "connected: the control stream is open on both sides");

  // The binding the pairing service would issue, from the two DTLS digests.
  const auto offer = player.wait([](const json& e) { return named(e, "description"); }, "offer");
  const auto answer = host.wait([](const json& e) { return named(e, "description"); }, "answer");
  const json scopes = {"screen", "audio", "input"};
  const auto binding = orv::test::binding_for(answer["dtls_sha256"], offer["dtls_sha256"], scopes);
  const auto text = orv::test::bind_text(binding);
  require(orv::test::bind_peer(host.app, text) == 1, "the Host refused the binding");
  require(orv::test::bind_peer(player.app, text) == 1, "the Player refused the binding");
  timeline.note("demo", "binding given to both sides");
  const auto reoffer_answered = [](const json& e) { return named(e, "description") && e["negotiation_epoch"] == 2; };
  for (auto* side : {&host, &player}) {
    side->wait([](const json& e) { return named(e, "bound"); }, "bound event");
    side->wait(reoffer_answered, "renegotiation after binding");
  }
  timeline.note("demo", "both sides bound");

  // Messages both ways over the control stream, in order.
  std::vector<std::string> to_host, to_player;
  for (int i = 1; i <= messages_each_way; ++i) {
    to_host.push_back(json{{"op", "hello"}, {"from", "player"}, {"n", i}}.dump());
    to_player.push_back(json{{"op", "hello"}, {"from", "host"}, {"n", i}}.dump());
  }
  for (int i = 0; i < messages_each_way; ++i) {
    require(orv_webrtc_write(player.app.handle(), control_id, to_host[i].data(), to_host[i].size()) == 1,
            "the Player's write was refused");
    require(orv_webrtc_write(host.app.handle(), control_id, to_player[i].data(), to_player[i].size()) == 1,
            "the Host's write was refused");
  }
  require(wait_until([&] { return host.messages_on(control_id).size() >= to_host.size(); }),
          "host: the Player's messages did not all arrive");
  require(wait_until([&] { return player.messages_on(control_id).size() >= to_player.size(); }),
          "player: the Host's messages did not all arrive");
  require(host.messages_on(control_id) == to_host, "host: the Player's messages arrived altered or out of order");
  require(player.messages_on(control_id) == to_player, "player: the Host's messages arrived altered or out of order");
  timeline.note("demo", std::to_string(messages_each_way) + " control messages arrived intact each way");

  // Input from the Player, when the binding grants it.
  if (std::find(scopes.begin(), scopes.end(), "input") != scopes.end()) {
    for (const auto& [kind, id] : {std::pair{"input", input_id}, std::pair{"input-ordered", ordered_id},
                                   std::pair{"media-control", media_control_id}}) {
      require(orv_webrtc_open(player.app.handle(), kind, id) == 1, std::string("opening ") + kind + " was refused");
      player.wait_stream_open(id);
    }
    host.wait_stream_open(media_control_id);
    std::vector<std::string> packets;
    for (int i = 0; i < input_packets; ++i) {
      std::string packet(input_packet_size, '\0');
      packet[4] = to_host_marker;
      packet[8] = static_cast<char>(i + 1);  // tells the packets apart
      require(orv_webrtc_input(player.app.handle(), packet.data(), packet.size()) == 1,
              "the Player's input packet was refused");
      packets.push_back(packet);
    }
    timeline.note("player", "sent " + std::to_string(input_packets) + " input packets");
    require(wait_until([&] { return host.app.input_packets().size() >= packets.size(); }),
            "host: the input packets did not all arrive");
    require(host.app.input_packets() == packets, "host: the input packets arrived altered or out of order");
    timeline.note("host", "received " + std::to_string(input_packets) + " input packets, " +
                              std::to_string(input_packet_size) + " bytes each, intact");
  }
  for (auto* side : {&host, &player}) {
    for (const auto& event : side->app.events()) {
      require(!named(event, "closed"), side->name + ": the session closed before the end");
    }
  }

  // The end: both sides cancel, report "closed", and are destroyed.
  orv_webrtc_cancel(player.app.handle());
  orv_webrtc_cancel(host.app.handle());
  for (auto* side : {&host, &player}) {
    side->wait([](const json& e) { return named(e, "closed"); }, "closed event");
  }
  host.app.destroy();
  player.app.destroy();
  timeline.note("demo", "both peers destroyed");
}

}  // namespace
}  // namespace orv::demo

int main() {
  // Before any thread starts: every thread of the process joins the namespace.
  orv::test::enter_isolated_network();
  if (!orv::test::isolated_network_ready()) {
    std::fprintf(stderr, "orv-demo: skipped: needs a private network namespace (run as root): %s\n",
                 orv::test::isolated_network_problem().c_str());
    return 77;
  }
  orv::demo::Timeline timeline;
  timeline.note("demo", std::string("private network: host ") + orv::test::host_address + ", player " +
                            orv::test::player_address);
  orv::demo::Side host{"host", {}};
  orv::demo::Side player{"player", {}};
  int status = 0;
  try {
    orv::demo::run(timeline, host, player);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv-demo: FAILED: %s\n", e.what());
    status = 1;
  }
  // Both peers stop before either side goes away: each relays to the other.
  host.app.destroy();
  player.app.destroy();
  if (status == 0) timeline.note("demo", "ok");
  return status;
}
