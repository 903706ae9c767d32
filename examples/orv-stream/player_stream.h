// The Player's streaming, whichever way the two sides met: the decoder and
// the screen of decoded pictures, the window with its input, the PNG
// snapshots, the sound (speakers or a WAV file), the status line, and the
// end. The way of meeting configures and binds the peer and relays its
// negotiation; everything from the offer on is here.
//
// Threads: `open`, `run` and the destructor run on the main thread; `event`
// on the peer thread; `captured` on any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "stream_codecs.h"
#include "meeting.h"
#include "options.h"
#include "player_input.h"
#include "player_screen.h"
#include "session_state.h"
#include "speaker_output.h"
#include "status_line.h"
#include "stream_peer.h"
#include "wav_recorder.h"

namespace orv::stream {

class PlayerStream {
 public:
  // Opens the sound's way out (saying which); nothing (and `problem` set) when
  // the WAV file cannot be written. `same_clock`: the Host reads the same
  // monotonic clock, so glass-to-glass time is measured. `input_granted`: the
  // session's scopes hold "input" (the engine ends a session that opens an
  // input stream without it), so the window's input is sent. `stamps`:
  // whether the Host's pictures carry frame numbers.
  static std::unique_ptr<PlayerStream> open(const Options& options, const StreamShape& shape, bool same_clock,
                                            bool input_granted, Stamps stamps, SessionState& state,
                                            std::string& problem);
  PlayerStream(const PlayerStream&) = delete;
  PlayerStream& operator=(const PlayerStream&) = delete;

  // The peer, its decoder backend set by create below; its on_event is the
  // way of meeting's, which hands every event it does not handle to `event`.
  StreamPeer& peer() { return peer_; }
  bool create(const nlohmann::json& config) { return peer_.create(config, orv_webrtc_video_backend{}, decoder_.backend()); }
  // "media_ready", "stats" and "closed".
  void event(const nlohmann::json& event);  // peer thread
  // A picture's capture time from the Host (one clock only).
  void captured(std::uint32_t number, std::int64_t capture_us) { screen_.captured(number, capture_us); }

  // Once the offer went out: opens the window (when there is a display or
  // --window asks for one), waits for media, shows and snapshots the pictures
  // until --seconds pass, the session closes, the Host leaves or an interrupt
  // comes (closing the window is one), then says goodbye and cancels the
  // peer. The exit status: 1 also when no decoded picture arrived.
  int run(const Meeting& meeting);

 private:
  PlayerStream(const Options& options, const StreamShape& shape, SessionState& state);
  // --pictures: the screen's record of shown pictures, one line each.
  void write_pictures();

  const Options& options_;
  const StreamShape shape_;
  SessionState& state_;
  bool input_granted_ = false;
  // Counted on the peer thread, read by the main loop: a recovery closes the
  // input streams ("input_released") and the loop opens new ones once it
  // has "recovered".
  std::atomic<unsigned> input_releases_{0}, recoveries_{0};
  std::unique_ptr<SpeakerOutput> speakers_;  // either these
  std::unique_ptr<WavRecorder> wav_;         // or this
  PlayerScreen screen_;
  // The peer goes before the decoder whose pictures it may still hold.
  PlayerDecoder decoder_;
  StatusLine status_{false};
  StreamPeer peer_;
  PlayerInput input_{peer_};
};

}  // namespace orv::stream
