// Player: connects to the Host's rendezvous, gives the pairing code, takes
// the session from the Host's "hello" (sent only once the code matched), checks whether both run on one clock, creates the Player peer,
// offers, binds with the Host's bind text once its own side is ready, and
// then streams (player_stream.h), with the Host's capture times for
// glass-to-glass when both share a clock.
#include <functional>
#include <mutex>
#include <optional>

#include "local_session.h"
#include "modes.h"
#include "negotiation_relay.h"
#include "orv_webrtc.h"
#include "player_stream.h"
#include "rendezvous.h"
#include "session_state.h"
#include "snapshot_writer.h"
#include "stream_peer.h"

namespace orv::stream {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Whether the Host reads the same monotonic clock: its reading, taken while
// our question was in flight, falls between our sending and our receiving.
bool same_clock(Rendezvous& rendezvous) {
  const std::int64_t asked = orv_webrtc_now_us();
  if (!rendezvous.send({{"type", "clock"}})) return false;
  const auto answer = rendezvous.receive(5s);
  const std::int64_t answered = orv_webrtc_now_us();
  if (!answer || message_type(*answer) != "clock") return false;
  const auto reading = answer->value("now_us", json());
  if (!reading.is_number_integer()) return false;
  const auto host_now = reading.get<std::int64_t>();
  return host_now >= asked && host_now <= answered;
}

// Binds once both the bind text has arrived and this side is "ready".
class DeferredBind {
 public:
  explicit DeferredBind(StreamPeer& peer) : peer_(peer) {}
  void text(const std::string& text) {  // reader thread
    std::lock_guard lock(mutex_);
    if (!text_.empty()) return;
    text_ = text;
    try_bind();
  }
  void ready() {  // peer thread
    std::lock_guard lock(mutex_);
    ready_ = true;
    try_bind();
  }

 private:
  void try_bind() {  // mutex_ held
    if (done_ || !ready_ || text_.empty()) return;
    done_ = true;
    peer_.expect_binding(text_);
    orv_webrtc_bind(peer_.handle(), text_.data(), static_cast<unsigned>(text_.size()));
  }
  StreamPeer& peer_;
  std::mutex mutex_;
  std::string text_;   // guarded by mutex_
  bool ready_ = false;  // guarded by mutex_
  bool done_ = false;   // guarded by mutex_
};

// What the rendezvous reader hands the Host's messages to. The reader runs
// until the rendezvous is destroyed, after the stream and the binder: these
// are cleared (under the lock, which the reader holds while using them) by a
// Detach declared after them, so before they go.
class ReaderTargets {
 public:
  void set(PlayerStream* stream, DeferredBind* binder) {  // main thread
    std::lock_guard lock(mutex_);
    stream_ = stream;
    binder_ = binder;
  }
  // Runs `use` with both unless they were cleared.
  void with(const std::function<void(PlayerStream&, DeferredBind&)>& use) {  // reader thread
    std::lock_guard lock(mutex_);
    if (stream_ != nullptr) use(*stream_, *binder_);
  }

  struct Detach {
    ReaderTargets& targets;
    ~Detach() { targets.set(nullptr, nullptr); }
  };

 private:
  std::mutex mutex_;
  PlayerStream* stream_ = nullptr;  // guarded by mutex_
  DeferredBind* binder_ = nullptr;  // guarded by mutex_
};

}  // namespace

int run_player(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  SessionState state;
  InterruptWatch interrupts(state);
  std::string problem;
  if (!player_outputs_usable(options.snapshots, options.wav, options.pictures, problem)) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  const auto stopped = [&](const std::string& phase) {
    if (!interrupts.stop().raised()) return false;
    say("orv-stream player: stopped by the user while " + phase);
    return true;
  };
  ReaderTargets targets;  // outlives the rendezvous's reader
  const auto where = options.endpoint.address + ":" + std::to_string(options.endpoint.port);
  say("orv-stream player: connecting to the Host at " + where);
  auto rendezvous = Rendezvous::connect_to(options.endpoint, wait_limit, interrupts.stop(), problem);
  if (stopped("connecting")) return 130;
  if (!rendezvous) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  rendezvous->send({{"type", "pair"}, {"code", options.code}});
  const auto hello = rendezvous->receive(wait_limit);
  if (stopped("pairing")) return 130;
  if (hello && message_type(*hello) == "refused") {
    say("orv-stream player: FAILED: the Host refused the pairing code");
    return 1;
  }
  const auto session = hello && message_type(*hello) == "hello" ? LocalSession::from_json(*hello) : std::nullopt;
  if (!session) {
    say("orv-stream player: FAILED: no valid hello from the Host" +
        std::string(hello ? "" : " within " + std::to_string(options.wait_seconds) + " s or before it closed"));
    return 1;
  }
  const auto& shape = session->shape;
  const bool shared_clock = same_clock(*rendezvous);
  if (stopped("comparing clocks")) return 130;
  say("orv-stream player: connected to the Host at " + rendezvous->peer_address() + " from " +
      rendezvous->own_address() + "; " + std::to_string(shape.width) + "x" + std::to_string(shape.height) + " at " +
      std::to_string(shape.fps) + " fps; " +
      (!session->stamped ? "the Host's pictures carry no frame numbers: no frames lost or glass-to-glass"
       : shared_clock    ? "one clock with the Host: glass-to-glass measured"
                         : "separate clocks: no glass-to-glass"));

  auto stream = PlayerStream::open(options, shape, shared_clock, session->input,
                                   session->stamped ? Stamps::yes : Stamps::no, state, problem);
  if (!stream) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  auto& peer = stream->peer();
  DeferredBind binder(peer);
  peer.on_event = [&](const json& event) {  // peer thread
    if (send_negotiation(*rendezvous, event)) return;
    if (event.value("event", "") == "ready") {
      say("player: connected (route " + event.value("route", std::string("?")) + ")");
      binder.ready();
      return;
    }
    stream->event(event);
  };
  if (!stream->create(session->config("player", rendezvous->own_address(), rendezvous->peer_address()))) {
    say("orv-stream player: FAILED: the engine refused the Player configuration");
    return 1;
  }
  void* const handle = peer.handle();
  targets.set(stream.get(), &binder);
  const ReaderTargets::Detach detach{targets};
  rendezvous->start_reading([&state, &targets, handle](const json* message) {  // reader thread
    const auto type = message != nullptr ? message_type(*message) : std::string();
    if (message == nullptr || type == "bye") {
      state.change([](auto& s) { s.other_side_gone = true; });
      return;
    }
    try {
      if (apply_negotiation(handle, *message)) return;
      targets.with([&](PlayerStream& stream, DeferredBind& binder) {
        if (type == "captured") {
          stream.captured(message->at("number").get<std::uint32_t>(), message->at("us").get<std::int64_t>());
        } else if (type == "bind") {
          binder.text(message->at("text").get<std::string>());
        }
      });
    } catch (const json::exception&) {
      // A malformed message is ignored; the session's deadlines end a stuck one.
    }
  });
  if (orv_webrtc_offer(handle, 0) != 1) {
    say("orv-stream player: FAILED: the offer was refused");
    return 1;
  }

  return stream->run({[&] { return !rendezvous->send_problem().empty(); }, [&] { return rendezvous->send_problem(); },
                      [&rendezvous] { rendezvous->send({{"type", "bye"}}); }});
}

}  // namespace orv::stream
