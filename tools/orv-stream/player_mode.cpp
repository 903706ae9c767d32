// Player: connects to the Host's rendezvous, takes the session from its
// "hello", checks whether both run on one clock, creates the Player peer,
// offers, binds with the Host's bind text once its own side is ready, decodes
// and shows the pictures (a window, and PNG snapshots), plays the sound
// (speakers or a WAV file) and sends the window's input.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "gst_codecs.h"
#include "local_session.h"
#include "negotiation_relay.h"
#include "media_files.h"
#include "modes.h"
#include "orv_webrtc.h"
#include "player_input.h"
#include "player_screen.h"
#include "player_window.h"
#include "rendezvous.h"
#include "session_state.h"
#include "speaker_output.h"
#include "status_line.h"
#include "stream_peer.h"
#include "wav_recorder.h"

namespace orv::stream {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Whether the Host reads the same monotonic clock: its reading, taken while
// our question was in flight, falls between our sending and our receiving.
bool same_clock(Rendezvous& rendezvous) {
  // The two readings bracket the Host's. With 1,000 before and 1,900 after, a Host reading of
  // 1,400 means one clock, while 9,000,000 means separate ones.
  const std::int64_t asked = orv_webrtc_now_us();
  if (!rendezvous.send({{"type", "clock"}})) return false;
  const auto answer = rendezvous.receive(5s);
  const std::int64_t answered = orv_webrtc_now_us();
  // Only the next message counts as the answer; a timeout or another type is taken as separate
  // clocks.
  if (!answer || answer->value("type", "") != "clock") return false;
  // A missing reading becomes a JSON null, which the integer test below turns away.
  const auto reading = answer->value("now_us", json());
  if (!reading.is_number_integer()) return false;
  const auto host_now = reading.get<std::int64_t>();
  return host_now >= asked && host_now <= answered;
}

// Binds once both the bind text has arrived and this side is "ready".
class DeferredBind {
 public:
  explicit DeferredBind(StreamPeer& peer) : peer_(peer) {}
  // The first text that is not empty is kept, and later ones are ignored.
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
  // Called from both threads; whichever brings the second half does the bind. With the text there
  // but no "ready", the first call returns, and ready() later completes it. done_ keeps a repeated
  // "ready" from binding twice.
  void try_bind() {  // mutex_ held
    if (done_ || !ready_ || text_.empty()) return;
    done_ = true;
    peer_.expect_binding(text_);
    orv_webrtc_bind(peer_.handle(), text_.data(), static_cast<unsigned>(text_.size()));
  }
  // Not owned: the peer has to outlive this object, which run_player ensures by declaring it
  // first.
  StreamPeer& peer_;
  std::mutex mutex_;
  std::string text_;   // guarded by mutex_
  bool ready_ = false;  // guarded by mutex_
  bool done_ = false;   // guarded by mutex_
};

}  // namespace

// Returns 1 when the setup fails, no media comes in time or no snapshot could be written,
// otherwise 0. As on the Host, the peer and reader threads report into `state` while this thread
// waits, but here it may also have to run a window.
int run_player(const Options& options) {
  const std::chrono::milliseconds wait_limit = std::chrono::seconds(options.wait_seconds);
  SessionState state;
  InterruptWatch interrupts(state);
  std::string problem;
  auto rendezvous = Rendezvous::connect_to(options.endpoint, wait_limit, problem);
  if (!rendezvous) {
    say("orv-stream player: FAILED: " + problem);
    return 1;
  }
  const auto hello = rendezvous->receive(wait_limit);
  // The hello has to be the first message. A timeout, another type or contents that from_json
  // turns down all leave `session` empty.
  const auto session = hello && hello->value("type", "") == "hello" ? LocalSession::from_json(*hello) : std::nullopt;
  if (!session) {
    say("orv-stream player: FAILED: no valid hello from the Host");
    return 1;
  }
  const auto& shape = session->shape;
  // Has to come before start_reading, because it takes the Host's answer from the rendezvous
  // itself.
  const bool shared_clock = same_clock(*rendezvous);
  say("orv-stream player: connected to the Host at " + rendezvous->peer_address() + " from " +
      rendezvous->own_address() + "; " + std::to_string(shape.width) + "x" + std::to_string(shape.height) + " at " +
      std::to_string(shape.fps) + " fps; " +
      (shared_clock ? "one clock with the Host: glass-to-glass measured" : "separate clocks: no glass-to-glass"));

  // The sound: to the speakers unless a WAV file was asked for or none opens.
  std::unique_ptr<SpeakerOutput> speakers;
  if (!options.wav_chosen) {
    std::string speaker_problem;
    speakers = SpeakerOutput::open(speaker_problem);
    say(speakers ? "player: sound through " + speakers->sink()
                 : "player: no audio output (" + speaker_problem + "); the sound goes to " + options.wav);
  }
  std::unique_ptr<WavRecorder> wav;
  // From here on exactly one of `speakers` and `wav` is set. The audio callback and the summary
  // rely on it when they use `wav` without a test of its own.
  if (!speakers) {
    std::string wav_problem;
    wav = std::make_unique<WavRecorder>(options.wav, wav_problem);
    if (!wav_problem.empty()) {
      say("orv-stream player: FAILED: " + wav_problem);
      return 1;
    }
  }
  // The objects that the callbacks use are made before the peer is created, as its thread may call
  // them from then on.
  PlayerScreen screen(shape.width, shape.height);
  screen.set_same_clock(shared_clock);
  orv::test::PictureLedger ledger;
  orv::test::GstDecoder decoder(ledger);
  StatusLine status(false);
  StreamPeer peer;
  DeferredBind binder(peer);
  PlayerInput input(peer);
  peer.on_video_frame = [&screen](const orv_webrtc_frame& frame) { screen.shown(frame); };
  peer.on_audio = [&wav, &speakers](const std::int16_t* pcm, unsigned frames) {
    speakers ? speakers->played(pcm, frames) : wav->played(pcm, frames);
  };
  peer.on_input = [&input](const std::uint8_t* packet, unsigned len) { input.returned(packet, len); };
  peer.on_event = [&](const json& event) {  // peer thread
    // Descriptions and candidates go to the Host and need no further handling here.
    if (send_negotiation(*rendezvous, event)) return;
    const auto name = event.value("event", "");
    if (name == "ready") {
      say("player: connected (route " + event.value("route", std::string("?")) + ")");
      binder.ready();
    } else if (name == "media_ready") {
      state.change([](auto& s) { s.media_ready = true; });
    } else if (name == "stats") {
      status.stats(event);
    } else if (name == "closed") {
      state.change([&](auto& s) {
        s.closed = true;
        s.closed_reason = event.dump();
      });
    }
  };
  // The Player only receives video, so its encoder backend is empty and the decoder does the work.
  if (!peer.create(session->config("player", rendezvous->own_address(), rendezvous->peer_address()),
                   orv_webrtc_video_backend{}, decoder.backend())) {
    say("orv-stream player: FAILED: the engine refused the Player configuration");
    return 1;
  }
  void* const handle = peer.handle();
  // As on the Host, a null message counts as "bye". The Host's capture times go to the screen, and
  // its bind text goes to the binder, which may still have to wait for "ready".
  rendezvous->start_reading([&state, &screen, &binder, handle](const json* message) {  // reader thread
    if (message == nullptr || message->value("type", "") == "bye") {
      state.change([](auto& s) { s.other_side_gone = true; });
      return;
    }
    const auto type = message->value("type", "");
    try {
      if (apply_negotiation(handle, *message)) return;
      if (type == "captured") {
        screen.captured(message->at("number").get<std::uint32_t>(), message->at("us").get<std::int64_t>());
      } else if (type == "bind") {
        binder.text(message->at("text").get<std::string>());
      }
    } catch (const json::exception&) {
      // A malformed message is ignored; the session's deadlines end a stuck one.
    }
  });
  // The Player is the side that offers. The reader already runs, so the Host's answer is applied
  // as soon as it arrives.
  if (orv_webrtc_offer(handle, 0) != 1) {
    say("orv-stream player: FAILED: the offer was refused");
    return 1;
  }

  // The window, when there is a display (or --window asks for one).
  const char* display = std::getenv("DISPLAY");
  // An explicit choice wins either way; without one, a DISPLAY that is set and not empty decides.
  const bool want_window = options.window.value_or(display != nullptr && *display != '\0');
  std::unique_ptr<PlayerWindow> window;
  if (want_window) {
    std::string window_problem;
    // The window pulls pictures, passing the number it already shows so that it gets only a
    // different one, and pushes its input events to the peer.
    window = PlayerWindow::open(
        shape.width, shape.height, [&screen](std::uint32_t shown) { return screen.latest_unless(shown); },
        [&input](const InputEvent& event) { input.send(event); }, window_problem);
    // Only a window that was asked for is required. One tried merely because of DISPLAY may fail,
    // and the run goes on with snapshots.
    if (!window && options.window) {
      say("orv-stream player: FAILED: no window: " + window_problem);
      return 1;
    }
    say(window ? std::string("player: showing the pictures in a window")
               : "player: no window (" + window_problem + "); snapshots only");
  }
  // Waits like SessionState::wait, running the window meanwhile; closing the
  // window counts as an interrupt.
  const auto wait = [&](const std::function<bool(const SessionState::Snapshot&)>& done,
                        std::chrono::milliseconds limit) {
    // Without a window this thread can simply block. With one it has to keep the window running,
    // so `done` is tested against fresh snapshots of the state instead.
    if (!window) return state.wait(done, limit);
    window->run_for(limit, [&] { return done(state.snapshot()); });
    // The flag stays set in `state`, so the main loop sees the closed window as an interrupt. The
    // snapshot is taken after this change so that the caller already gets it.
    if (window->closed()) state.change([](auto& s) { s.interrupted = true; });
    return state.snapshot();
  };

  const auto until_media = wait(
      [](const auto& s) { return s.media_ready || s.closed || s.other_side_gone || s.interrupted; }, wait_limit);
  int status_code = 0;
  std::uint32_t snapshots = 0;
  const auto snapshot = [&] {
    // There may be no picture yet; then nothing is written or counted.
    const auto picture = screen.latest();
    if (!picture) return;
    const auto path = (std::filesystem::path(options.snapshots) /
                       ("snapshot-" + std::to_string(picture->number()) + ".png")).string();
    const auto failure = orv::demo::write_png(*picture, path);
    if (failure.empty()) {
      // Only files really written count, and the exit status depends on this number at the end.
      ++snapshots;
      say("player: snapshot of picture #" + std::to_string(picture->number()) + ": " + path);
    } else {
      say("player: snapshot not written: " + failure);
    }
  };
  const auto sound_summary = [&] {
    const double seconds = speakers ? speakers->seconds_played() : wav->seconds_written();
    // Cuts to tenths without rounding: 12.37 s gives 123, printed as "12.3".
    const auto tenths = static_cast<long>(seconds * 10);
    return std::string(speakers ? "sound played " : "sound written ") + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + " s" + (speakers ? " through " + speakers->sink() : ": " + options.wav);
  };
  if (!until_media.media_ready) {
    say("orv-stream player: FAILED: no media within " + std::to_string(options.wait_seconds) + " s" +
        (until_media.closed ? "; closed: " + until_media.closed_reason : "") +
        (until_media.other_side_gone ? "; the Host left" : ""));
    status_code = 1;
  } else {
    say("player: media ready");
    // Refused input streams are reported but do not end the run, since pictures and sound work
    // without them.
    if (!input.open()) say("player: the input streams were refused; no input is sent");
    const auto start = std::chrono::steady_clock::now();
    auto next_snapshot = start + std::chrono::seconds(options.every);
    while (true) {
      // Waits up to 1 s, so an uneventful pass gives about one status line a second.
      const auto now = wait([](const auto& s) { return s.closed || s.other_side_gone || s.interrupted; }, 1s);
      // Comes before the end test, so the last pass flushes the file as well.
      if (wav) wav->flush();
      if (now.closed || now.other_side_gone || now.interrupted) {
        say(std::string("player: ") +
            (now.interrupted ? "interrupted" : now.closed ? "session closed: " + now.closed_reason : "the Host left"));
        break;
      }
      const auto input_second = input.take_second();
      // A negative median means there is no round trip to show, so that part is left out. Integer
      // steps give one decimal: 12,345 us becomes 123 tenths, shown as "12.3 ms".
      const auto line = status.line(screen.take_second()) + "  input " + std::to_string(input_second.sent) + " sent" +
                        (input_second.round_trip_median_us >= 0
                             ? ", round trip " + std::to_string(input_second.round_trip_median_us / 100 / 10) + "." +
                                   std::to_string(input_second.round_trip_median_us / 100 % 10) + " ms"
                             : std::string());
      say(line);
      if (window) window->set_status(line);
      if (std::chrono::steady_clock::now() >= next_snapshot) {
        snapshot();
        // Counts on from the planned time rather than from now, so that passes that run a little
        // late do not push the later snapshots back.
        next_snapshot += std::chrono::seconds(options.every);
      }
      if (options.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(options.seconds)) break;
    }
    snapshot();  // the last picture shown
    // The totals are read after the loop, and the decoder's last error is added only when it
    // counted one.
    const auto counters = decoder.counters();
    const auto last = screen.take_second();
    say("player: pictures shown " + std::to_string(screen.total_shown()) + ", unreadable " +
        std::to_string(last.unreadable) + ", frames lost " + std::to_string(last.lost) + "; decoded " +
        std::to_string(counters.delivered) + ", decoder errors " + std::to_string(counters.errors) +
        (counters.errors > 0 ? " (last: " + decoder.last_error() + ")" : std::string()) +
        "; " + sound_summary());
    // Media being ready is not enough for success: at least one snapshot must have been written,
    // including the one taken just above.
    if (snapshots == 0) {
      say("orv-stream player: FAILED: no decoded picture arrived");
      status_code = 1;
    }
  }
  // Sent on failure too, so that the Host need not wait for its own limit. The cancel should bring
  // the "closed" event, for which up to 5 s are allowed.
  rendezvous->send({{"type", "bye"}});
  orv_webrtc_cancel(handle);
  wait([](const auto& s) { return s.closed; }, 5s);
  return status_code;
}

}  // namespace orv::stream
