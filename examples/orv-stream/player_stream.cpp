/*
 * Runs the receiving side of a stream from sound setup to exit status. The peer's callbacks push
 * pictures, audio and returned input packets into the member objects, while `event` turns the
 * peer's JSON events into counters and session state. `run`, on the main thread, polls that state
 * about once a second: it reopens input after a recovery, prints the status line, takes snapshots
 * and decides when to stop. `open` has to come first, as it chooses the sound output the audio
 * callback writes to.
 */
#include "player_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "modes.h"
#include "orv_webrtc.h"
#include "player_window.h"
#include "snapshot_writer.h"

namespace orv::stream {

using nlohmann::json;
using namespace std::chrono_literals;

// The callbacks capture `this`, so the object has to stay at one address; it is built on the heap
// and cannot be copied. `options` and `state` are kept by reference and must outlive it. Both
// sound outputs are still null here, hence the tests inside the audio callback.
PlayerStream::PlayerStream(const Options& options, const StreamShape& shape, SessionState& state)
    : options_(options), shape_(shape), state_(state), screen_(shape.width, shape.height) {
  peer_.on_video_frame = [this](const orv_webrtc_frame& frame) { screen_.shown(frame); };
  peer_.on_audio = [this](const std::int16_t* pcm, unsigned frames) {
    if (speakers_) speakers_->played(pcm, frames);
    if (wav_) wav_->played(pcm, frames);
  };
  peer_.on_input = [this](const std::uint8_t* packet, unsigned len) { input_.returned(packet, len); };
}

std::unique_ptr<PlayerStream> PlayerStream::open(const Options& options, const StreamShape& shape, bool same_clock,
                                                 bool input_granted, Stamps stamps, SessionState& state,
                                                 std::string& problem) {
  // A message left from an earlier call would pass for a WAV failure below, where a non-empty
  // `problem` makes `open` return null.
  problem.clear();
  // The constructor is private, so `std::make_unique` cannot reach it.
  std::unique_ptr<PlayerStream> stream(new PlayerStream(options, shape, state));
  stream->screen_.set_same_clock(same_clock);
  stream->screen_.set_stamps(stamps);
  stream->input_granted_ = input_granted;
  // The sound: to the speakers unless a WAV file was asked for or none opens.
  if (!options.wav_chosen) {
    // Kept apart from `problem`: missing speakers are only reported and the stream goes on silent,
    // while a WAV file that was asked for and cannot be written is an error.
    std::string speaker_problem;
    stream->speakers_ = SpeakerOutput::open(speaker_problem);
    say(stream->speakers_ ? "player: sound through " + stream->speakers_->sink()
                          : "player: no audio output (" + speaker_problem + "); the sound is not played");
  } else {
    stream->wav_ = std::make_unique<WavRecorder>(options.wav, problem);
    if (!problem.empty()) return nullptr;
  }
  return stream;
}

// An event without a name gives an empty string, matches none of the tests and still reaches the
// session state. The counters only signal the main loop, which does the closing and reopening of
// input itself.
void PlayerStream::event(const json& event) {  // peer thread
  const auto name = event.value("event", "");
  if (name == "stats") status_.stats(event);
  if (name == "recovering" || name == "reconnecting" || name == "recovered") say("player: " + name);
  if (name == "input_released") ++input_releases_;
  if (name == "stream_open") input_.stream_opened(event.value("id", ""));
  if (name == "recovered") ++recoveries_;
  state_.note(event);
}

void PlayerStream::write_pictures() {
  // A new file only: an existing one is never overwritten.
  const int made = ::open(options_.pictures.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (made < 0) {
    say("player: the shown pictures were not written: " + options_.pictures + ": " + std::strerror(errno));
    return;
  }
  ::close(made);
  std::ofstream out(options_.pictures);
  for (const auto& picture : screen_.record()) {
    out << picture.number << ' ' << picture.shown_us << ' ' << picture.glass_us << '\n';
  }
  // Flushed before the test, so that an error on the last buffered lines, such as a full disk,
  // shows in the stream's state.
  out.flush();
  say(out ? "player: shown pictures written to " + options_.pictures
          : "player: the shown pictures could not be written to " + options_.pictures);
}

int PlayerStream::run(const Meeting& meeting) {
  // The window, when there is a display (or --window asks for one).
  const char* display = std::getenv("DISPLAY");
  // An explicit choice wins either way; without one, a window is wanted only if DISPLAY is set and
  // not empty.
  const bool want_window = options_.window.value_or(display != nullptr && *display != '\0');
  std::unique_ptr<PlayerWindow> window;
  if (want_window) {
    std::string window_problem;
    window = PlayerWindow::open(
        shape_.width, shape_.height, options_.fullscreen, [this](std::uint32_t shown) { return screen_.latest_unless(shown); },
        [this](const InputEvent& event) {
          if (input_granted_) input_.send(event);
        },
        window_problem);
    // `options_.window` holds a value here only if the user asked for a window, and then its
    // failure ends the run. A window tried merely because a display exists may fail, and the
    // stream goes on without it.
    if (!window && options_.window) {
      say("orv-stream player: FAILED: no window: " + window_problem);
      return 1;
    }
    say(window ? std::string("player: showing the pictures in a window")
               : "player: no window (" + window_problem + ")");
  }
  // Waits like SessionState::wait, running the window meanwhile; closing the
  // window counts as an interrupt.
  const auto wait = [&](const std::function<bool(const SessionState::Snapshot&)>& done,
                        std::chrono::milliseconds limit) {
    if (!window) return state_.wait(done, limit);
    window->run_for(limit, [&] { return done(state_.snapshot()); });
    // The flag goes into the shared state before the snapshot is taken, so the caller already sees
    // the interrupt in the result.
    if (window->closed()) state_.change([](auto& s) { s.interrupted = true; });
    return state_.snapshot();
  };
  // The callbacks in `meeting` may be empty, so each is tested before it is called.
  const auto ended = [&] { return meeting.ended && meeting.ended(); };

  const auto until_media = wait(
      [&](const auto& s) { return s.media_ready || s.over() || ended(); },
      std::chrono::seconds(options_.wait_seconds));
  int status_code = 0;
  SnapshotWriter snapshots(options_.snapshots);
  const auto snapshot = [&] {
    if (const auto picture = screen_.latest()) snapshots.take(*picture);
  };
  const auto sound_summary = [&] {
    if (!speakers_ && !wav_) return std::string("no sound output");
    const double seconds = speakers_ ? speakers_->seconds_played() : wav_->seconds_written();
    // Cut, not rounded, to tenths: 12.37 s gives 123, printed as "12.3".
    const auto tenths = static_cast<long>(seconds * 10);
    return std::string(speakers_ ? "sound played " : "sound written ") + std::to_string(tenths / 10) + "." +
           std::to_string(tenths % 10) + " s" + (speakers_ ? " through " + speakers_->sink() : ": " + options_.wav);
  };
  // The interrupt is tested before the failure, so a user who stops early gets status 130 and not
  // the "no media" error with status 1. Media that did arrive takes precedence over both.
  if (!until_media.media_ready && until_media.interrupted) {
    say("orv-stream player: stopped by the user before media arrived");
    status_code = 130;
  } else if (!until_media.media_ready) {
    const auto why = ended() && meeting.failure ? meeting.failure() : std::string();
    say("orv-stream player: FAILED: no media within " + std::to_string(options_.wait_seconds) + " s" +
        until_media.no_media_details("Host") + (why.empty() ? "" : "; " + why));
    status_code = 1;
  } else {
    say("player: media ready");
    if (!input_granted_) {
      say("player: the session grants no input; no input is sent");
    } else if (!input_.open()) {
      say("player: the input streams were refused; no input is sent");
    }
    // The clock starts once media is ready, so the time spent waiting for it does not count
    // towards `options_.seconds`.
    const auto start = std::chrono::steady_clock::now();
    auto next_snapshot = start + std::chrono::seconds(options_.every);
    // The counter values this loop last acted on; a difference from the atomics means the peer
    // thread has counted more since. Two recoveries within one pass, 0 to 2, lead to a single
    // reopening.
    unsigned input_releases = 0, recoveries = 0;
    // Asked for new input streams after a recovery, not yet open; asked again
    // under new ids when a pair is not open within two seconds (the Host may
    // still be finishing its side of the recovery and close them).
    bool reopening = false;
    auto reopened_at = start;
    const auto reopen = [&] {
      // A refusal leaves `reopening` false, so there is no further try until the next recovery;
      // only a pair that was accepted but never became ready is asked for again.
      reopening = input_.open();
      reopened_at = std::chrono::steady_clock::now();
      if (!reopening) say("player: the input streams were refused after the recovery");
    };
    while (true) {
      const auto now = wait([](const auto& s) { return s.over(); }, 1s);
      if (wav_) wav_->flush();
      if (now.over()) {
        say("player: " + now.end_reason("Host"));
        break;
      }
      // Releases are handled before recoveries. If both counters moved during one pass, the old
      // streams are marked closed first and the new pair is opened after; the other way round, the
      // mark would hit the new pair.
      if (input_releases != input_releases_.load()) {
        input_releases = input_releases_.load();
        input_.closed();
      }
      if (recoveries != recoveries_.load()) {
        recoveries = recoveries_.load();
        if (input_granted_) reopen();
      }
      // Readiness is tested before the timeout, so a pair that opened late is kept and not
      // replaced.
      if (reopening && input_.ready()) {
        reopening = false;
        say("player: input streams opened again after the recovery");
      } else if (reopening && std::chrono::steady_clock::now() - reopened_at >= 2s) {
        reopen();
      }
      const auto input_second = input_.take_second();
      // A negative median means there is no round trip to show. Otherwise microseconds are cut to
      // tenths of a millisecond: 12345 / 100 is 123, printed as "12.3 ms".
      const auto line = status_.line(screen_.take_second()) + "  input " + std::to_string(input_second.sent) +
                        " sent" +
                        (input_second.round_trip_median_us >= 0
                             ? ", round trip " + std::to_string(input_second.round_trip_median_us / 100 / 10) + "." +
                                   std::to_string(input_second.round_trip_median_us / 100 % 10) + " ms"
                             : std::string());
      say(line);
      if (window) window->set_status(line);
      if (std::chrono::steady_clock::now() >= next_snapshot) {
        snapshot();
        // Counted from the due time and not from now, so late passes do not add up: with `every`
        // at 5, snapshots fall due 5, 10 and 15 seconds after the start.
        next_snapshot += std::chrono::seconds(options_.every);
      }
      // Zero or less means no limit. The test runs once per pass, so the stream can last about a
      // second longer than asked.
      if (options_.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(options_.seconds)) {
        break;
      }
    }
    snapshot();  // the last picture shown
    const auto counters = decoder_.summary();
    const auto last = screen_.take_second();
    say("player: pictures shown " + std::to_string(screen_.total_shown()) +
        (last.numbered ? ", unreadable " + std::to_string(last.unreadable) + ", frames lost " +
                             std::to_string(last.lost)
                       : std::string(" (the Host's pictures carry no frame numbers)")) +
        "; decoded " +
        std::to_string(counters.delivered) + ", decoder errors " + std::to_string(counters.errors) +
        (counters.errors > 0 ? " (last: " + decoder_.last_error() + ")" : std::string()) + "; " + sound_summary());
    if (!options_.pictures.empty()) write_pictures();
    // Media can be ready without a picture ever being decoded, which is not a success. Once one
    // picture was shown the status stays 0, even if the user then interrupts.
    if (screen_.total_shown() == 0 && state_.snapshot().interrupted) {
      say("orv-stream player: stopped by the user before a decoded picture arrived");
      status_code = 130;
    } else if (screen_.total_shown() == 0) {
      say("orv-stream player: FAILED: no decoded picture arrived");
      status_code = 1;
    }
  }
  // The farewell comes before the cancel, while the peer is still up. The wait for "closed" has a
  // limit, so a close that is never reported cannot hang the exit.
  if (meeting.farewell) meeting.farewell();
  orv_webrtc_cancel(peer_.handle());
  wait([](const auto& s) { return s.closed; }, 5s);
  return status_code;
}

}  // namespace orv::stream
