// The Host's streaming, whichever way the two sides met: the X11 screen or
// the synthetic desktop and the sound file or the tone, the encoder, the peer
// with the Player's input, the status line, and the end. The way of meeting
// configures and binds the peer and relays its negotiation; everything from
// "media_ready" on is here.
//
// Threads: the constructor, `run` and the destructor run on the main thread;
// `event` on the peer thread.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop_feed.h"
#include "encoder_choice.h"
#include "stream_codecs.h"
#include "host_input.h"
#include "meeting.h"
#include "options.h"
#include "screen_feed.h"
#include "session_state.h"
#include "sound_file_feed.h"
#include "status_line.h"
#include "stream_peer.h"
#include "x_input_injector.h"

namespace orv::stream {

// The screen (--display) and the sound file (--sound), opened before any
// Player waits so that a bad one fails first.
struct HostSources {
  std::unique_ptr<ScreenFeed> screen;     // none: the synthetic desktop
  std::unique_ptr<SoundFileFeed> sound;   // none: the tone
  std::unique_ptr<XInputInjector> input;  // the screen's input, unless --view-only

  // Nothing (and `problem` set) when one of them does not open.
  static std::unique_ptr<HostSources> open(const Options& options, const StreamShape& shape, std::string& problem);
};

class HostStream {
 public:
  // `encoder`: the choice made at start (its codec is the shape's).
  HostStream(const Options& options, const StreamShape& shape, const EncoderChoice& encoder,
             std::unique_ptr<HostSources> sources, SessionState& state);
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  // The peer, its encoder backend set by create below; its on_event is the
  // way of meeting's, which hands every event it does not handle to `event`.
  StreamPeer& peer() { return peer_; }
  bool create(const nlohmann::json& config) { return peer_.create(config, encoder_.backend(), orv_webrtc_decoder_backend{}); }
  // "media_ready", "stats" and "closed".
  void event(const nlohmann::json& event);  // peer thread

  // Waits for media, streams until --seconds pass, the session closes, the
  // Player leaves or an interrupt comes, then says goodbye and cancels the
  // peer. `captured` receives each picture's capture time (the rendezvous
  // sends them for glass-to-glass; may be empty). The exit status.
  int run(const Meeting& meeting, const DesktopFeed::Captured& captured);

 private:
  const Options& options_;
  const StreamShape shape_;
  std::unique_ptr<HostSources> sources_;
  SessionState& state_;
  // Declared in this order so that the peer goes first, then the codecs and
  // the pictures it may still hold.
  PictureLedger ledger_;
  HostEncoder encoder_;
  StatusLine status_{true};
  StreamPeer peer_;
  HostInput input_{peer_};
};

}  // namespace orv::stream
