// The real-links matrix's baseline (bench/links): two plain WebRTC library
// peers, without the engine, streaming numbered 1280x720 pictures at 60 fps
// with the harness's GStreamer codecs (x264enc following the library's rates,
// avdec_h264) through an emulated link between two network namespaces. The
// receiver is set up as a browser is: it offers, receives only, and its
// factory also lists the codec for sending, so the library gives its video
// receive stream transport-wide congestion feedback.
//
//   webrtc_link_plain_bench [--both SETTINGS] [--host-to-player SETTINGS]
//       [--seconds N] [--change-at N --change SETTINGS] [--pictures PATH] [--seed N]
//
// Prints, once a second, "host  sent N.NN Mbit/s" (the sender's transport
// bytes), "changed_us=N" when the change applies (N seconds after both are
// connected; Host-to-Player direction), and at the end "pictures shown N,
// unreadable N, frames lost N". --pictures writes one line per shown picture:
// number, time shown (us, monotonic clock) and glass-to-glass time (us). Needs
// root. Not run by ctest.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/transport/bitrate_settings.h"
#include "api/video/video_sink_interface.h"
#include "clock_face.h"
#include "gst_codecs.h"
#include "library_gst_codecs.h"
#include "link_row_options.h"
#include "media/base/adapted_video_track_source.h"
#include "raw_peer.h"
#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"
#include "picture_source.h"
#include "split_network.h"
#include "test_pictures.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// These size the decoder factory, the picture pool, the feed's interval and the encodings' frame
// rate cap, so the decoder and the drawn pictures keep the same size.
constexpr int width = 1280, height = 720, fps = 60;
// Caps each encoding; half of it, 4 Mbit/s, is the rate the sender starts from.
constexpr int max_bitrate_bps = 8'000'000;  // the engine's default for orv-stream
constexpr const char* stream_id = "plain-stream";

// Capture times by picture number, written by the feed thread, read by the
// receiver's render path.
class CaptureTimes {
 public:
  // The number is cleared before the time is replaced and set again last. A reader asking for the
  // older picture of this slot, if it picks up the new time, then finds 0 or the new number and
  // rejects it. Zero marks an empty slot, so picture numbers start at 1. Call this before the
  // picture is submitted, so that the entry is complete by the time anyone asks for it.
  void captured(std::uint32_t number, std::int64_t us) {
    auto& slot = slots_[number % slots_.size()];
    slot.number.store(0);
    slot.us.store(us);
    slot.number.store(number);
  }
  // Loads the time before the number, the reverse of the writer's order, so an overwritten slot
  // shows up as a mismatch. Returns -1 when the slot belongs to another picture: once 5000 is
  // captured, 904 is gone, since 5000 % 4096 is 904.
  std::int64_t of(std::uint32_t number) const {
    const auto& slot = slots_[number % slots_.size()];
    const std::int64_t us = slot.us.load();
    return slot.number.load() == number ? us : -1;
  }

 private:
  struct Slot {
    std::atomic<std::uint32_t> number{0};
    std::atomic<std::int64_t> us{0};
  };
  // At 60 pictures a second a slot is reused after about 68 s, far longer than a picture needs to
  // be shown.
  std::array<Slot, 4096> slots_;
};

// The receiver's track sink: reads each shown picture's number back.
// Library render thread; the counters are read by the main thread at the end.
class ShownRecord : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  // Keeps a reference only, so the capture times must outlive this sink.
  explicit ShownRecord(const CaptureTimes& captures) : captures_(captures) {}
  struct Shown {
    std::uint32_t number;
    std::int64_t shown_us, glass_us;
  };
  void OnFrame(const webrtc::VideoFrame& frame) override {
    // Taken first, so that reading the number and waiting for the lock do not count as
    // glass-to-glass time.
    const std::int64_t now = rtc::TimeMicros();
    const auto* buffer = dynamic_cast<const PictureBuffer*>(frame.video_frame_buffer().get());
    // A frame that does not carry a PictureBuffer has no number to read and is counted as
    // unreadable, like a picture whose number cannot be made out.
    const auto number = buffer != nullptr ? read_number(*buffer->picture()) : std::nullopt;
    std::lock_guard lock(mutex_);
    if (!number) {
      ++unreadable_;
      return;
    }
    // The gap between neighbouring numbers is what was lost: after 5, picture 8 adds 2. Nothing is
    // counted before the first readable picture, as last_ is still 0 then.
    if (last_ != 0 && *number > last_ + 1) lost_ += *number - last_ - 1;
    // A picture that arrives late must not move last_ back, or the next one would count the same
    // gap again.
    last_ = std::max(last_, *number);
    const std::int64_t captured = captures_.of(*number);
    // A capture time that is no longer held gives -1 rather than a false duration.
    shown_.push_back({*number, now, captured >= 0 ? now - captured : -1});
  }
  // Returns a copy made under the lock, so the caller can walk it while frames still arrive.
  std::vector<Shown> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::uint64_t unreadable() const {
    std::lock_guard lock(mutex_);
    return unreadable_;
  }
  std::uint64_t lost() const {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  const CaptureTimes& captures_;
  mutable std::mutex mutex_;
  std::vector<Shown> shown_;     // guarded by mutex_
  std::uint64_t unreadable_ = 0;  // guarded by mutex_
  std::uint64_t lost_ = 0;        // guarded by mutex_
  std::uint32_t last_ = 0;        // guarded by mutex_
};

// Good for one request, as a promise can be fulfilled only once; bytes_sent() makes a new one each
// time.
class BytesSent : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    std::uint64_t bytes = 0;
    // Adds up the transports, so the total holds whether or not the media is bundled on one.
    for (const auto* transport : report->GetStatsOfType<webrtc::RTCTransportStats>()) {
      if (transport->bytes_sent.is_defined()) bytes += *transport->bytes_sent;
    }
    result.set_value(bytes);
  }
  std::promise<std::uint64_t> result;
};

// Passes the whole report on to the waiting thread; the reference in the promise keeps the report
// alive after the callback returns.
class ReportWaiter : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    result.set_value(report);
  }
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> result;
};

// The video RTP stream statistics of `peer` (inbound or outbound), one line.
std::string video_stream_stats(RawPeer& peer) {
  auto callback = rtc::make_ref_counted<ReportWaiter>();
  auto future = callback->result.get_future();
  peer.connection().GetStats(callback.get());
  // The wait blocks the caller, so this must not run on the thread that delivers the report. After
  // a timeout the late delivery still finds its callback, which is reference counted and held by
  // the library too.
  if (future.wait_for(2s) != std::future_status::ready) return "no statistics";
  const auto report = future.get();
  std::string line;
  for (const auto& stats : *report) {
    if (std::string(stats.type()) != "inbound-rtp" && std::string(stats.type()) != "outbound-rtp") continue;
    for (const auto* member : stats.Members()) {
      // Members the library has not filled in have no value to print.
      if (!member->is_defined()) continue;
      const std::string name = member->name();
      static const char* wanted[] = {"kind", "framesDecoded", "framesDropped", "keyFramesDecoded", "framesReceived",
                                     "packetsLost", "nackCount", "pliCount", "firCount", "framesEncoded",
                                     "keyFramesEncoded", "retransmittedPacketsSent", "qualityLimitationReason",
                                     "targetBitrate", "packetsReceived", "packetsSent", "framesSent", "framesPerSecond", "frameWidth", "decoderImplementation", "encoderImplementation", "jitterBufferEmittedCount"};
      // Compares text, not pointers, because name is a std::string.
      if (std::find(std::begin(wanted), std::end(wanted), name) == std::end(wanted)) continue;
      line += name + "=" + member->ValueToString() + " ";
    }
  }
  return line;
}

// Blocks for up to 2 s like video_stream_stats(), and gives 0 when no report arrives in that time.
std::uint64_t bytes_sent(RawPeer& peer) {
  auto callback = rtc::make_ref_counted<BytesSent>();
  auto future = callback->result.get_future();
  peer.connection().GetStats(callback.get());
  return future.wait_for(2s) == std::future_status::ready ? future.get() : 0;
}

// H.264 and its retransmission format only.
bool prefer_h264(webrtc::RtpTransceiverInterface& transceiver, const webrtc::RtpCapabilities& capabilities) {
  std::vector<webrtc::RtpCodecCapability> chosen;
  // Collected in a first pass of their own, because a retransmission entry may stand ahead of the
  // H264 entry it belongs to.
  std::vector<std::string> payload_types;
  for (const auto& codec : capabilities.codecs) {
    if (codec.name != "H264") continue;
    chosen.push_back(codec);
    if (codec.preferred_payload_type) payload_types.push_back(std::to_string(*codec.preferred_payload_type));
  }
  // Stops here because an empty preference list would not restrict anything: the library takes it
  // as a return to its default codecs.
  if (chosen.empty()) return false;
  for (const auto& codec : capabilities.codecs) {
    if (codec.name != "rtx") continue;
    const auto apt = codec.parameters.find("apt");
    // The "apt" parameter names the payload type being retransmitted. With H264 at 96, an rtx
    // entry with apt 96 is kept and one with apt 98 is dropped; an entry without apt is not tied
    // to a codec and is kept.
    if (apt == codec.parameters.end() ||
        std::find(payload_types.begin(), payload_types.end(), apt->second) != payload_types.end()) {
      chosen.push_back(codec);
    }
  }
  return transceiver.SetCodecPreferences(chosen).ok();
}

bool connected(RawPeer& peer) {
  return peer.connection().peer_connection_state() == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected;
}

// Returns the exit status as well, so a failing step in run() can report and leave in one
// statement.
int fail(const std::string& what) {
  std::printf("plain peers: FAILED: %s\n", what.c_str());
  return 1;
}

// Builds the link, then the peers, negotiates, feeds pictures while printing a line a second, and
// takes everything down in reverse. The result is 0 only if at least one picture was shown.
int run(const link::RowOptions& options) {
  ensure_gstreamer();
  const auto row = link::row_link(options, "plain peers");
  if (!row) return 1;
  const auto& settings = *row;
  SplitNetwork network(settings, options.seed);
  if (!network.ready()) return fail("no network: " + network.problem());

  // Declared ahead of the peers, so on an early return the peers are destroyed first and cannot
  // call into a record that is gone. The network is declared earlier still and outlives them too.
  CaptureTimes captures;
  ShownRecord record(captures);
  const auto source = rtc::make_ref_counted<PictureSource>();
  const auto tally = std::make_shared<EncoderTally>();
  std::unique_ptr<RawPeer> sender, receiver;
  network.in_host([&] {
    sender = std::make_unique<RawPeer>(RawPeerMedia{gst_h264_encoder_factory(tally), nullptr, nullptr});
  });
  // This encoder factory gets no tally, so the tally covers the sender's encoders alone.
  network.in_player([&] {
    receiver = std::make_unique<RawPeer>(
        RawPeerMedia{gst_h264_encoder_factory(), gst_h264_decoder_factory(width, height), nullptr});
  });
  // Both peers exist by now and neither has started, so no candidate can appear before there is a
  // handler to pass it across.
  sender->on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
    add_candidate(*receiver, mid, mline, text);
  };
  receiver->on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
    add_candidate(*sender, mid, mline, text);
  };
  bool started = false;
  network.in_host([&] { started = sender->start(); });
  if (!started) return fail("the sender could not be made");
  network.in_player([&] { started = receiver->start(); });
  if (!started) return fail("the receiver could not be made");

  // The library's objects held here go before the peers (see the end).
  auto track = sender->factory().CreateVideoTrack("plain-video", source.get());
  auto added = sender->connection().AddTrack(track, {stream_id});
  if (!added.ok()) return fail("the video track was refused");
  rtc::scoped_refptr<webrtc::RtpSenderInterface> added_sender = added.MoveValue();
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> sending;
  // AddTrack returns the sender, not its transceiver, so the transceiver is found by comparing
  // senders. Direction and codecs are set on it before the answer is made, which is when they take
  // effect.
  for (const auto& transceiver : sender->connection().GetTransceivers()) {
    if (transceiver->sender() == added_sender) sending = transceiver;
  }
  if (sending == nullptr || !sending->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly).ok() ||
      !prefer_h264(*sending, sender->factory().GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO))) {
    return fail("the sender's transceiver could not be set up");
  }
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  init.stream_ids = {stream_id};
  auto added_receiving = receiver->connection().AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
  if (!added_receiving.ok()) return fail("the receiver's transceiver was refused");
  rtc::scoped_refptr<webrtc::RtpTransceiverInterface> receiving = added_receiving.MoveValue();
  if (!prefer_h264(*receiving, receiver->factory().GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO))) {
    return fail("the receiver's transceiver could not be set up");
  }
  // The cast holds because the transceiver was added as video, so its receiver's track is a video
  // track.
  rtc::scoped_refptr<webrtc::VideoTrackInterface> shown_track(
      static_cast<webrtc::VideoTrackInterface*>(receiving->receiver()->track().get()));
  // Attached before negotiation, so the first decoded picture already reaches the record.
  shown_track->AddOrUpdateSink(&record, rtc::VideoSinkWants());

  // The receiver offers, as a browser Player does.
  const auto offer = receiver->describe(true);
  if (offer.empty() || !sender->apply_remote(webrtc::SdpType::kOffer, offer)) return fail("the offer failed");
  const auto answer = sender->describe(false);
  if (answer.empty() || !receiver->apply_remote(webrtc::SdpType::kAnswer, answer)) return fail("the answer failed");
  const bool feedback = offer.find("transport-cc") != std::string::npos;

  auto parameters = sending->sender()->GetParameters();
  // Under a low rate the library may lower the frame rate but not the picture size, which matches
  // the fixed size the decoder factory was given.
  parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  for (auto& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = max_bitrate_bps;
    encoding.max_framerate = fps;
  }
  // Writes back the object that GetParameters returned; the library refuses parameters that do not
  // come from a preceding read.
  if (!sending->sender()->SetParameters(parameters).ok()) return fail("the sending policy was refused");
  const auto limit = Clock::now() + 20s;
  while (!connected(*sender) || !connected(*receiver)) {
    if (Clock::now() >= limit) return fail("not connected within 20 s");
    std::this_thread::sleep_for(5ms);
  }
  // Sets only the starting point of the rate estimate and leaves the minimum and maximum as they
  // are.
  webrtc::BitrateSettings bitrate;
  bitrate.start_bitrate_bps = max_bitrate_bps / 2;
  if (!sender->connection().SetBitrate(bitrate).ok()) return fail("the start rate was refused");
  std::printf("plain peers: media ready (offer %s transport-cc)\n", feedback ? "with" : "without");
  std::fflush(stdout);

  // The feed: one numbered picture every frame interval.
  std::atomic<bool> feeding{true};
  // Uses this function's locals by reference and must be joined before any return: destroying a
  // joinable thread ends the process. There is no return between here and the join.
  std::thread feed([&] {
    PicturePool pool(width, height, 16);
    auto next = Clock::now();
    for (std::uint32_t number = 1; feeding.load(); ++number) {
      auto picture = pool.acquire();
      // orv-stream's Host desktop, so both pairs encode the same pictures.
      stream::draw_desktop(*picture, number);
      const std::int64_t now = rtc::TimeMicros();
      // Recorded before the submit, so the time is in place when the picture reaches the sink. The
      // clock is read after drawing, so drawing is not part of the measured time.
      captures.captured(number, now);
      source->submit(std::move(picture), now);
      // Steps along a fixed schedule of 16,666 us rather than sleeping that long after each
      // picture. Drawing time therefore does not add up, and after a delay the sleeps return at
      // once until the feed has caught up.
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
  });

  const auto begin = Clock::now();
  std::uint64_t last_bytes = bytes_sent(*sender);
  std::uint64_t last_encoded = tally->bytes.load();
  auto last_time = Clock::now();
  // With no change asked for, it counts as already applied.
  bool changed = options.change.empty();
  while (Clock::now() - begin < std::chrono::seconds(options.seconds)) {
    std::this_thread::sleep_until(last_time + 1s);
    // Checked once a round, so the change can land somewhat after the requested second; the
    // printed time is the one to compare with the shown times, which use the same clock.
    if (!changed && Clock::now() - begin >= std::chrono::seconds(options.change_at)) {
      const auto now_settings = link::settings_over(options.change, network.link().settings(link::Direction::host_to_player), "plain peers");
      if (now_settings) network.link().set(link::Direction::host_to_player, *now_settings);
      std::printf("changed_us=%lld\n", static_cast<long long>(rtc::TimeMicros()));
      changed = true;
    }
    const std::uint64_t bytes = bytes_sent(*sender);
    const auto now = Clock::now();
    // A round also includes the wait for statistics, so rates are divided by the time that really
    // passed: 1,000,000 more bytes in 1.25 s are 6.4 Mbit/s.
    const double seconds = std::chrono::duration<double>(now - last_time).count();
    const std::uint64_t encoded = tally->bytes.load();
    std::printf("host  sent %.2f Mbit/s  shown %zu  encoder given %.2f Mbit/s at %.1f fps, made %.2f Mbit/s\n",
                (bytes - last_bytes) * 8 / seconds / 1e6, record.shown().size(), tally->target_bps.load() / 1e6, tally->target_fps.load(),
                (encoded - last_encoded) * 8 / seconds / 1e6);
    std::fflush(stdout);
    last_encoded = encoded;
    last_bytes = bytes;
    last_time = now;
  }
  // The feed ends before the wait, so nothing new enters while the last pictures are still
  // arriving, and the record is read only after that.
  feeding.store(false);
  feed.join();
  std::this_thread::sleep_for(300ms);  // the last pictures in flight
  const auto shown = record.shown();
  std::printf("plain peers: pictures shown %zu, unreadable %llu, frames lost %llu\n", shown.size(),
              static_cast<unsigned long long>(record.unreadable()), static_cast<unsigned long long>(record.lost()));
  // Both reports are requested before the connections are closed, while the streams still exist.
  std::printf("plain peers: sender %s\n", video_stream_stats(*sender).c_str());
  std::printf("plain peers: receiver %s\n", video_stream_stats(*receiver).c_str());
  if (!options.pictures.empty()) {
    std::ofstream out(options.pictures);
    for (const auto& picture : shown) out << picture.number << ' ' << picture.shown_us << ' ' << picture.glass_us << '\n';
  }
  // The record lives on this stack, so the track must let go of it first. The track, transceivers
  // and sender are then released while the peers that made them still exist, and only afterwards
  // are the connections closed and the peers destroyed.
  shown_track->RemoveSink(&record);
  shown_track = nullptr;
  sending = nullptr;
  receiving = nullptr;
  added_sender = nullptr;
  track = nullptr;
  sender->connection().Close();
  receiver->connection().Close();
  sender.reset();
  receiver.reset();
  return shown.empty() ? 1 : 0;
}

}  // namespace
}  // namespace orv::test

int main(int argc, char** argv) {
  // The library's own log on standard error, when asked.
  if (std::getenv("ORV_LIBRARY_LOG") != nullptr) rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  const auto options = orv::link::parse_row_options(argc, argv);
  // Status 2 marks bad arguments, apart from the 1 of a failed run. Less than one second would
  // leave the measuring loop without a single round.
  if (!options || options->seconds < 1) {
    std::fprintf(stderr, "usage: webrtc_link_plain_bench %s\n", orv::link::row_usage);
    return 2;
  }
  return orv::test::run(*options);
}
