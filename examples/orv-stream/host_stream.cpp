/*
 * Runs the Host's side of a session once the two sides have met. Sources are opened first and
 * handed to the constructor, which wires input to the peer; events from the peer thread then
 * update the shared session state, and run waits on that state from the main thread. After media
 * is ready, run starts one picture feed and one sound feed, prints a status line about once a
 * second, and at the end stops the feeds before it cancels the peer.
 */
#include "host_stream.h"

#include <cstdio>
#include <optional>

#include "orv/media/tone_feed.h"

#include "modes.h"
#include "orv_webrtc.h"
#include "video_codec.h"

namespace orv::stream {

using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<HostSources> HostSources::open(const Options& options, const StreamShape& shape,
                                               std::string& problem) {
  // The feeds' constructors report failure through this string alone, so text left from an earlier
  // call would be taken for a new failure.
  problem.clear();
  auto sources = std::make_unique<HostSources>();
  if (!options.display.empty()) {
    sources->screen = std::make_unique<ScreenFeed>(options.display, shape.width, shape.height, shape.fps,
                                                   options.stamp, problem);
    if (!problem.empty()) return nullptr;
    if (!options.view_only) {
      // Input needs its own opening of the display, and a screen that can be shown but not
      // controlled fails here, unless the Host is view only.
      sources->input = XInputInjector::open(options.display, problem);
      if (!sources->input) return nullptr;
    }
  }
  if (!options.sound.empty()) {
    sources->sound = std::make_unique<SoundFileFeed>(options.sound, problem);
    if (!problem.empty()) return nullptr;
  }
  return sources;
}

HostStream::HostStream(const Options& options, const StreamShape& shape, const EncoderChoice& encoder,
                       std::unique_ptr<HostSources> sources, SessionState& state)
    : options_(options),
      shape_(shape),
      sources_(std::move(sources)),
      state_(state),
      encoder_(encoder.request, encoder.report) {
  // Set up here because these two setters take no lock: they must be finished before create makes
  // the peer and packets can arrive. With the synthetic desktop neither branch runs, and input is
  // only described. The injector is moved out, so sources_->input is null afterwards.
  if (options.view_only) {
    input_.refuse();
  } else if (sources_->input) {
    input_.apply_to(std::make_unique<ScreenInput>(std::move(sources_->input), shape.width, shape.height));
  }
  peer_.on_input = [this](const std::uint8_t* packet, unsigned len) { input_.take(packet, len); };
}

void HostStream::event(const json& event) {  // peer thread
  const auto name = event.value("event", "");
  if (name == "media_ready") input_.media_epoch(event.value("media_epoch", 1u));
  if (name == "stats") status_.stats(event);
  if (name == "input_released") input_.release("input released");
  if (name == "recovering" || name == "reconnecting" || name == "recovered") say("host: " + name);
  // The state gets each event, including those handled above, because run learns of readiness and
  // closing from it alone.
  state_.note(event);
}

int HostStream::run(const Meeting& meeting, const DesktopFeed::Captured& captured) {
  // The meeting's callbacks may be empty, so each is tested before it is called.
  const auto ended = [&] { return meeting.ended && meeting.ended(); };
  auto until_media = state_.wait(
      [&](const auto& s) { return s.media_ready || s.over() || ended(); },
      std::chrono::seconds(options_.wait_seconds));
  // A meeting ended by Ctrl-C can be seen ended a moment before the
  // interrupt is noted in the state.
  if (!until_media.media_ready && !until_media.interrupted && ended()) {
    until_media = state_.wait([](const auto& s) { return s.interrupted; }, std::chrono::milliseconds(200));
  }
  int status_code = 0;
  // Media that arrived wins over an interrupt: the loop below then ends the session with status 0.
  // Without media, an interrupt gives 130 and anything else 1.
  if (!until_media.media_ready && until_media.interrupted) {
    say("orv-stream host: stopped by the user before media arrived");
    status_code = 130;
  } else if (!until_media.media_ready) {
    const auto why = ended() && meeting.failure ? meeting.failure() : std::string();
    say("orv-stream host: FAILED: no media within " + std::to_string(options_.wait_seconds) + " s" +
        until_media.no_media_details("Player") + (why.empty() ? "" : "; " + why));
    status_code = 1;
  } else {
    auto& screen = sources_->screen;
    auto& sound = sources_->sound;
    void* const handle = peer_.handle();
    say("host: media ready: " + codec_label(shape_.codec) + " " + std::to_string(shape_.width) + "x" +
        std::to_string(shape_.height) + " at " + std::to_string(shape_.fps) + " fps, stereo Opus 48 kHz; streaming " +
        (screen ? "the X11 screen " + options_.display + (options_.stamp ? " (stamped)" : " (not stamped)")
                : std::string("the synthetic desktop (stamped)")) + " and " +
        (sound ? options_.sound : std::string("the tone")));
    // Declared outside the branch so that the feed outlives the loop and its counts can still be
    // read after it is stopped.
    std::optional<DesktopFeed> desktop;
    if (screen) {
      screen->start(handle, ledger_, captured);
    } else {
      desktop.emplace(handle, ledger_, shape_.width, shape_.height, shape_.fps, captured);
    }
    const auto accepted = [&] { return screen ? screen->accepted() : desktop->accepted(); };
    // The rate the encoder's element was last set to.
    const auto encoder_rate = [&] {
      char text[32];
      // For example, 7500000 bps is shown as "7.50 Mbit/s".
      std::snprintf(text, sizeof text, "%.2f Mbit/s", encoder_.summary().bitrate_bps / 1e6);
      return std::string(text);
    };
    std::optional<media::ToneFeed> tone;
    if (sound) {
      sound->start(handle);
    } else {
      tone.emplace(handle, options_.left_hz, options_.right_hz);
    }
    const auto start = std::chrono::steady_clock::now();
    while (true) {
      // The one-second timeout paces the status line; an ended session leaves the loop without
      // printing another.
      const auto now = state_.wait([](const auto& s) { return s.over(); }, 1s);
      if (now.over()) {
        say("host: " + now.end_reason("Player"));
        break;
      }
      const auto input_summary = input_.summary();
      say(status_.line(std::nullopt) + "  encoder " + encoder_rate() + "  pictures " + std::to_string(accepted()) +
          (input_summary.empty() ? "" : "  " + input_summary));
      // Zero seconds means no limit. The test comes after the status line, once per pass, so a
      // session can run up to about a second longer than asked.
      if (options_.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(options_.seconds)) {
        break;
      }
    }
    // The feeds were given the peer's handle, so they stop before the peer is cancelled below.
    // Stopping them first also lets the final counts be read when no new pictures are being
    // submitted.
    if (screen) screen->stop();
    if (desktop) desktop->stop();
    if (sound) sound->stop();
    if (tone) tone->stop();
    const auto counters = encoder_.summary();
    say("host: pictures submitted " + std::to_string(accepted()) + " (refused " +
        std::to_string(screen ? screen->refused() : desktop->refused()) + "), encoded " +
        std::to_string(counters.delivered) + ", encoder errors " + std::to_string(counters.errors));
  }
  // From here on the steps also run when no media arrived. The farewell goes out before the
  // cancel, so the Player hears of the end from the meeting's own channel.
  if (meeting.farewell) meeting.farewell();
  orv_webrtc_cancel(peer_.handle());
  // Gives the peer up to five seconds to report that it closed; the exit status does not depend on
  // whether it did.
  state_.wait([](const auto& s) { return s.closed; }, 5s);
  // Lets go of whatever the Player still held, so that no key or button stays pressed on the
  // Host's screen after the session.
  input_.stop("the session ended");
  return status_code;
}

}  // namespace orv::stream
