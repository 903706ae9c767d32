#include "plain_video_pair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "api/make_ref_counted.h"
#include "api/rtp_parameters.h"
#include "api/rtp_transceiver_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/transport/bitrate_settings.h"
#include "api/video/encoded_image.h"
#include "api/video/video_sink_interface.h"
#include "frame_tag.h"
#include "h264_filler.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "modules/video_coding/include/video_codec_interface.h"
#include "raw_peer.h"
#include "replay_h264.h"
#include "transport_feedback_log.h"

namespace orv::test {
namespace {

namespace library = orv::webrtc_library_test;

constexpr const char* stream_id = "plain-stream";

// What the pair shares with the codec objects the library owns and calls on
// its own threads; every member is thread-safe or fixed after construction.
struct Shared {
  Shared(PlainVideoProbes probes, bool fill_to_target, int fps, int decoded_width = 0, int decoded_height = 0)
      : probes(std::move(probes)),
        fill_to_target(fill_to_target),
        fps(fps),
        decoded_width(decoded_width),
        decoded_height(decoded_height) {}
  const PlainVideoProbes probes;
  const bool fill_to_target;
  const int fps;
  // The receiver's decoded frames hold a picture of this size (0: none).
  const int decoded_width, decoded_height;
  std::atomic<unsigned> target_bps{0};
  std::atomic<std::uint64_t> untagged{0};
};

// A native picture that carries the number of the picture it stands for and,
// when given, holds the host picture itself until the library lets it go.
class NumberedBuffer : public library::NativeBuffer {
 public:
  NumberedBuffer(int width, int height, std::uint32_t number, PictureRef picture)
      : NativeBuffer(width, height), number_(number), picture_(std::move(picture)) {}
  std::uint32_t number() const { return number_; }

 private:
  const std::uint32_t number_;
  const PictureRef picture_;
};

// The sender's live screencast source.
class NumberedSource : public library::PushedSource {
 public:
  // Any thread: hands a frame of picture `number` to the library's sinks
  // before returning.
  void submit(int width, int height, std::uint32_t number, std::int64_t timestamp_us, PictureRef picture) {
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(rtc::make_ref_counted<NumberedBuffer>(width, height, number, std::move(picture)))
                .set_timestamp_us(timestamp_us)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
  }
};

// Wraps the replaying encoder: reports each picture it is given, and hands
// each unit on with its picture's number tag and a zero playout delay, as the
// engine's host encoder marks its units. The replaying encoder delivers
// before its Encode returns, so the unit delivered is the current picture's.
// Encoder queue only.
class TaggingEncoder : public webrtc::VideoEncoder, public webrtc::EncodedImageCallback {
 public:
  TaggingEncoder(std::unique_ptr<webrtc::VideoEncoder> inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  int InitEncode(const webrtc::VideoCodec* codec, const Settings& settings) override {
    return inner_->InitEncode(codec, settings);
  }
  int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override {
    callback_ = callback;
    return inner_->RegisterEncodeCompleteCallback(callback != nullptr ? this : nullptr);
  }
  int32_t Release() override {
    callback_ = nullptr;
    return inner_->Release();
  }
  void SetRates(const RateControlParameters& parameters) override {
    shared_->target_bps.store(parameters.bitrate.get_sum_bps());
    inner_->SetRates(parameters);
  }
  int32_t Encode(const webrtc::VideoFrame& frame, const std::vector<webrtc::VideoFrameType>* types) override {
    const auto* numbered = dynamic_cast<const NumberedBuffer*>(frame.video_frame_buffer().get());
    number_ = numbered != nullptr ? std::optional(numbered->number()) : std::nullopt;
    if (number_ && shared_->probes.encoding) shared_->probes.encoding(*number_);
    return inner_->Encode(frame, types);
  }
  EncoderInfo GetEncoderInfo() const override { return inner_->GetEncoderInfo(); }

  Result OnEncodedImage(const webrtc::EncodedImage& image, const webrtc::CodecSpecificInfo* info) override {
    if (callback_ == nullptr) return Result(Result::ERROR_SEND_FAILED);
    webrtc::EncodedImage marked = image;
    if (number_) {
      const std::size_t tagged_size = image.size() + tag_size;
      const std::size_t budget =
          shared_->fill_to_target && shared_->fps > 0 ? shared_->target_bps.load() / 8 / shared_->fps : 0;
      const std::size_t filled = budget > tagged_size + filler_overhead ? budget : tagged_size;
      auto tagged = webrtc::EncodedImageBuffer::Create(filled);
      write_tagged(image.data(), image.size(), *number_, tagged->data());
      if (filled > tagged_size) write_filler(tagged->data() + tagged_size, filled - tagged_size);
      marked.SetEncodedData(tagged);
    } else {
      shared_->untagged.fetch_add(1);
    }
    // A desktop is shown as soon as it is decoded (as the engine's encoder sets it).
    marked.playout_delay_ = webrtc::VideoPlayoutDelay(0, 0);
    if (number_ && shared_->probes.handed) shared_->probes.handed(*number_);
    return callback_->OnEncodedImage(marked, info);
  }
  void OnDroppedFrame(DropReason reason) override {
    if (callback_ != nullptr) callback_->OnDroppedFrame(reason);
  }

 private:
  const std::unique_ptr<webrtc::VideoEncoder> inner_;
  const std::shared_ptr<Shared> shared_;
  webrtc::EncodedImageCallback* callback_ = nullptr;
  std::optional<std::uint32_t> number_;  // of the picture being encoded
};

class TaggingEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  TaggingEncoderFactory(library::CannedH264 units, std::shared_ptr<Shared> shared)
      : inner_(std::move(units), std::make_shared<library::CodecCounters>()), shared_(std::move(shared)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return inner_.GetSupportedFormats(); }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& format) override {
    return std::make_unique<TaggingEncoder>(inner_.CreateVideoEncoder(format), shared_);
  }

 private:
  library::ReplayEncoderFactory inner_;
  const std::shared_ptr<Shared> shared_;
};

// Between the native-frame decoder and the library: gives each decoded frame
// a buffer that holds the decoder's picture, as a host decoder's records hold
// the picture they carry. Decoding thread only.
class PictureHoldingCallback : public webrtc::DecodedImageCallback {
 public:
  void set(webrtc::DecodedImageCallback* inner, PictureRef picture) {
    inner_ = inner;
    picture_ = std::move(picture);
  }
  int32_t Decoded(webrtc::VideoFrame& frame) override {
    Decoded(frame, absl::nullopt, absl::nullopt);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void Decoded(webrtc::VideoFrame& frame, absl::optional<int32_t> decode_time_ms,
               absl::optional<uint8_t> qp) override {
    if (inner_ == nullptr) return;
    frame.set_video_frame_buffer(rtc::make_ref_counted<NumberedBuffer>(
        static_cast<int>(picture_->width()), static_cast<int>(picture_->height()), 0, picture_));
    inner_->Decoded(frame, decode_time_ms, qp);
  }

 private:
  webrtc::DecodedImageCallback* inner_ = nullptr;
  PictureRef picture_;
};

// Wraps the native-frame decoder: reports each unit before decoding it and,
// when the pair's decoded frames hold a picture, makes that picture (one, of
// the session's size, while the decoder is registered) as the engine bench's
// instant decoder makes its own. Decoding thread only.
class ProbedDecoder : public webrtc::VideoDecoder {
 public:
  ProbedDecoder(std::unique_ptr<webrtc::VideoDecoder> inner, std::shared_ptr<Shared> shared)
      : inner_(std::move(inner)), shared_(std::move(shared)) {}

  bool Configure(const Settings& settings) override { return inner_->Configure(settings); }
  int32_t Decode(const webrtc::EncodedImage& image, bool missing_frames, int64_t render_time_ms) override {
    if (image.data() != nullptr && shared_->probes.decoding) {
      shared_->probes.decoding(image.Timestamp(), image.data(), image.size());
    }
    return inner_->Decode(image, missing_frames, render_time_ms);
  }
  int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override {
    if (shared_->decoded_width <= 0 || shared_->decoded_height <= 0 || callback == nullptr) {
      return inner_->RegisterDecodeCompleteCallback(callback);
    }
    holding_.set(callback, numbered_picture(static_cast<std::uint32_t>(shared_->decoded_width),
                                            static_cast<std::uint32_t>(shared_->decoded_height), 0));
    return inner_->RegisterDecodeCompleteCallback(&holding_);
  }
  int32_t Release() override {
    const int32_t result = inner_->Release();
    holding_.set(nullptr, PictureRef());
    return result;
  }
  DecoderInfo GetDecoderInfo() const override { return inner_->GetDecoderInfo(); }
  const char* ImplementationName() const override { return inner_->ImplementationName(); }

 private:
  const std::unique_ptr<webrtc::VideoDecoder> inner_;
  const std::shared_ptr<Shared> shared_;
  PictureHoldingCallback holding_;
};

class ProbedDecoderFactory : public webrtc::VideoDecoderFactory {
 public:
  explicit ProbedDecoderFactory(std::shared_ptr<Shared> shared)
      : inner_(std::make_shared<library::CodecCounters>()), shared_(std::move(shared)) {}
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return inner_.GetSupportedFormats(); }
  std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& format) override {
    return std::make_unique<ProbedDecoder>(inner_.CreateVideoDecoder(format), shared_);
  }

 private:
  library::NativeDecoderFactory inner_;
  const std::shared_ptr<Shared> shared_;
};

// The receiver's track sink; the library's render path.
class ShownSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit ShownSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void OnFrame(const webrtc::VideoFrame& frame) override {
    if (shared_->probes.shown) shared_->probes.shown(frame.timestamp());
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

// The library's test audio device at 48 kHz stereo: it captures silence and
// discards what it plays, each every 10 ms while recording or playing.
rtc::scoped_refptr<webrtc::AudioDeviceModule> silent_audio_device(webrtc::TaskQueueFactory* queues) {
  using Device = webrtc::TestAudioDeviceModule;
  return Device::Create(queues, Device::CreatePulsedNoiseCapturer(0, 48000, 2), Device::CreateDiscardRenderer(48000, 2));
}

// `media` with the setup's TURN server, relay-only, when it names one.
RawPeerMedia relayed(RawPeerMedia media, const PlainVideoSetup& setup) {
  if (setup.turn_url.empty()) return media;
  webrtc::PeerConnectionInterface::IceServer server;
  server.urls = {setup.turn_url};
  server.username = setup.turn_user;
  server.password = setup.turn_password;
  media.ice_servers = {server};
  media.relay_only = true;
  return media;
}

// Opus only, as the engine negotiates audio.
bool prefer_opus(webrtc::RtpTransceiverInterface& transceiver, const webrtc::RtpCapabilities& capabilities) {
  std::vector<webrtc::RtpCodecCapability> chosen;
  for (const auto& codec : capabilities.codecs) {
    if (codec.name == "opus") chosen.push_back(codec);
  }
  return !chosen.empty() && transceiver.SetCodecPreferences(chosen).ok();
}

// H.264 and its retransmission format only, as the engine negotiates video.
bool prefer_h264(webrtc::RtpTransceiverInterface& transceiver, const webrtc::RtpCapabilities& capabilities) {
  std::vector<webrtc::RtpCodecCapability> chosen;
  std::vector<std::string> payload_types;
  for (const auto& codec : capabilities.codecs) {
    if (codec.name != "H264") continue;
    chosen.push_back(codec);
    if (codec.preferred_payload_type) payload_types.push_back(std::to_string(*codec.preferred_payload_type));
  }
  if (chosen.empty()) return false;
  for (const auto& codec : capabilities.codecs) {
    if (codec.name != "rtx") continue;
    const auto apt = codec.parameters.find("apt");
    if (apt == codec.parameters.end() ||
        std::find(payload_types.begin(), payload_types.end(), apt->second) != payload_types.end()) {
      chosen.push_back(codec);
    }
  }
  return transceiver.SetCodecPreferences(chosen).ok();
}

class StatsWaiter : public webrtc::RTCStatsCollectorCallback {
 public:
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> result;
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    result.set_value(report);
  }
};

bool connected(RawPeer& peer) {
  return peer.connection().peer_connection_state() ==
         webrtc::PeerConnectionInterface::PeerConnectionState::kConnected;
}

bool fail(const char* what) {
  std::fprintf(stderr, "plain peers: %s\n", what);
  return false;
}

}  // namespace

// Thread ownership: start() and the destructor run on the caller's thread,
// submit() on one feed thread; the library calls the codecs and the sink on
// its own threads, and they reach only `shared_`.
class PlainVideoPair::Peers {
 public:
  Peers(PlainVideoSetup setup, PlainVideoProbes probes)
      : width_(setup.width),
        height_(setup.height),
        fps_(setup.fps),
        max_bitrate_bps_(setup.max_bitrate_bps),
        min_bitrate_bps_(setup.min_bitrate_bps),
        audio_(setup.audio),
        feedback_(setup.sender_feedback),
        in_sender_(setup.in_sender),
        in_receiver_(setup.in_receiver),
        shared_(std::make_shared<Shared>(std::move(probes), setup.fill_to_target, setup.fps,
                                         setup.decoder_pictures ? setup.width : 0,
                                         setup.decoder_pictures ? setup.height : 0)),
        sink_(shared_),
        source_(rtc::make_ref_counted<NumberedSource>()),
        sender_(relayed(RawPeerMedia{std::make_unique<TaggingEncoderFactory>(
                                         library::CannedH264{setup.key_unit, setup.delta_units}, shared_),
                                     nullptr, setup.audio ? silent_audio_device : nullptr,
                                     setup.sender_feedback ? library::feedback_logging_transports(setup.sender_feedback)
                                                           : nullptr},
                        setup)),
        receiver_(relayed(RawPeerMedia{setup.receiver_encodes
                                           ? std::make_unique<library::ReplayEncoderFactory>(
                                                 library::CannedH264{setup.key_unit, setup.delta_units},
                                                 std::make_shared<library::CodecCounters>())
                                           : nullptr,
                                       std::make_unique<ProbedDecoderFactory>(shared_),
                                       setup.audio ? silent_audio_device : nullptr},
                          setup)) {}

  // The track proxy is released while the receiver's threads still run.
  ~Peers() {
    if (shown_track_ == nullptr) return;
    shown_track_->RemoveSink(&sink_);
    shown_track_ = nullptr;
  }

  bool start() {
    sender_.on_candidate = [this](const std::string& mid, int mline, const std::string& text) {
      add_candidate(receiver_, mid, mline, text);
    };
    receiver_.on_candidate = [this](const std::string& mid, int mline, const std::string& text) {
      add_candidate(sender_, mid, mline, text);
    };
    bool sender_started = false, receiver_started = false;
    const auto run = [](const std::function<void(const std::function<void()>&)>& where,
                        const std::function<void()>& work) { where ? where(work) : work(); };
    run(in_sender_, [&] { sender_started = sender_.start(); });
    run(in_receiver_, [&] { receiver_started = receiver_.start(); });
    if (!sender_started || !receiver_started) return fail("a peer connection could not be made");

    // The sender: the screencast track, send only.
    const auto track = sender_.factory().CreateVideoTrack("plain-video", source_.get());
    if (track == nullptr) return fail("no video track");
    const auto added = sender_.connection().AddTrack(track, {stream_id});
    if (!added.ok()) return fail("the video track was refused");
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> sending;
    for (const auto& transceiver : sender_.connection().GetTransceivers()) {
      if (transceiver->sender() == added.value()) sending = transceiver;
    }
    if (sending == nullptr || !sending->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly).ok() ||
        !prefer_h264(*sending, sender_.factory().GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO))) {
      return fail("the sender's transceiver could not be set up");
    }

    // The receiver: receive only, the sink on its track.
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    init.stream_ids = {stream_id};
    const auto receiving = receiver_.connection().AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
    if (!receiving.ok() ||
        !prefer_h264(*receiving.value(), receiver_.factory().GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO))) {
      return fail("the receiver's transceiver could not be set up");
    }
    const auto remote = receiving.value()->receiver()->track();
    if (remote == nullptr || remote->kind() != webrtc::MediaStreamTrackInterface::kVideoKind) {
      return fail("the receiver has no video track");
    }
    shown_track_ =
        rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(remote.get()));
    shown_track_->AddOrUpdateSink(&sink_, rtc::VideoSinkWants());

    if (audio_ && !add_audio()) return fail("the audio transceivers could not be set up");

    // The receiver offers, as the engine's Player does.
    const auto offer = receiver_.describe(true);
    if (offer.empty() || !sender_.apply_remote(webrtc::SdpType::kOffer, offer)) return fail("the offer failed");
    if (feedback_) feedback_->set_extension_id(library::transport_sequence_extension_id(offer));
    const auto answer = sender_.describe(false);
    if (answer.empty() || !receiver_.apply_remote(webrtc::SdpType::kAnswer, answer)) return fail("the answer failed");

    // The engine's sending policy, applied once negotiated.
    auto parameters = sending->sender()->GetParameters();
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    for (auto& encoding : parameters.encodings) {
      encoding.max_bitrate_bps = max_bitrate_bps_;
      if (min_bitrate_bps_ > 0) encoding.min_bitrate_bps = min_bitrate_bps_;
      encoding.max_framerate = fps_;
    }
    if (!sending->sender()->SetParameters(parameters).ok()) return fail("the sending policy was refused");

    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!connected(sender_) || !connected(receiver_)) {
      if (std::chrono::steady_clock::now() >= limit) return fail("not connected within 20 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Media starts: the estimate starts at half the maximum rate.
    webrtc::BitrateSettings settings;
    settings.start_bitrate_bps = max_bitrate_bps_ / 2;
    if (!sender_.connection().SetBitrate(settings).ok()) return fail("the start rate was refused");
    return true;
  }

  // Silence from the sender's audio device, send only, and a receive-only
  // audio transceiver on the receiver, both Opus; the audio processing is off
  // as on the engine's Host.
  bool add_audio() {
    cricket::AudioOptions options;
    options.echo_cancellation = false;
    options.auto_gain_control = false;
    options.noise_suppression = false;
    options.highpass_filter = false;
    const auto source = sender_.factory().CreateAudioSource(options);
    const auto track = source == nullptr ? nullptr : sender_.factory().CreateAudioTrack("plain-audio", source.get());
    if (track == nullptr) return false;
    const auto added = sender_.connection().AddTrack(track, {stream_id});
    if (!added.ok()) return false;
    rtc::scoped_refptr<webrtc::RtpTransceiverInterface> sending;
    for (const auto& transceiver : sender_.connection().GetTransceivers()) {
      if (transceiver->sender() == added.value()) sending = transceiver;
    }
    if (sending == nullptr || !sending->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly).ok() ||
        !prefer_opus(*sending, sender_.factory().GetRtpSenderCapabilities(cricket::MEDIA_TYPE_AUDIO))) {
      return false;
    }
    webrtc::RtpTransceiverInit init;
    init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
    init.stream_ids = {stream_id};
    const auto receiving = receiver_.connection().AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init);
    return receiving.ok() &&
           prefer_opus(*receiving.value(), receiver_.factory().GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_AUDIO));
  }

  void submit(std::uint32_t number, std::int64_t timestamp_us, PictureRef picture) {
    source_->submit(width_, height_, number, timestamp_us, std::move(picture));
  }
  const Shared& shared() const { return *shared_; }

  std::string sender_description() {
    return sender_.signaling_thread().BlockingCall([&] {
      std::string sdp;
      if (const auto* local = sender_.connection().local_description()) local->ToString(&sdp);
      return sdp;
    });
  }

  double available_outgoing_bps() {
    auto waiter = rtc::make_ref_counted<StatsWaiter>();
    auto report = waiter->result.get_future();
    sender_.connection().GetStats(waiter.get());
    if (report.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 0;
    for (const auto* pair : report.get()->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
      if (pair->nominated.is_defined() && *pair->nominated && pair->available_outgoing_bitrate.is_defined()) {
        return *pair->available_outgoing_bitrate;
      }
    }
    return 0;
  }

 private:
  const int width_, height_, fps_, max_bitrate_bps_, min_bitrate_bps_;
  const bool audio_;
  const std::shared_ptr<orv::webrtc_library_test::FeedbackLog> feedback_;
  const std::function<void(const std::function<void()>&)> in_sender_, in_receiver_;
  const std::shared_ptr<Shared> shared_;
  ShownSink sink_;
  const rtc::scoped_refptr<NumberedSource> source_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> shown_track_;  // set by start()
  // Last, so that they close (and release the codecs and the sink) first.
  RawPeer sender_;
  RawPeer receiver_;
};

PlainVideoPair::PlainVideoPair(PlainVideoSetup setup, PlainVideoProbes probes)
    : peers_(std::make_unique<Peers>(std::move(setup), std::move(probes))) {}

PlainVideoPair::~PlainVideoPair() = default;

bool PlainVideoPair::start() { return peers_->start(); }

void PlainVideoPair::submit(std::uint32_t number, std::int64_t timestamp_us, PictureRef picture) {
  peers_->submit(number, timestamp_us, std::move(picture));
}

unsigned PlainVideoPair::encoder_target_bps() const { return peers_->shared().target_bps.load(); }

std::uint64_t PlainVideoPair::untagged() const { return peers_->shared().untagged.load(); }

double PlainVideoPair::available_outgoing_bps() { return peers_->available_outgoing_bps(); }

std::string PlainVideoPair::sender_description() { return peers_->sender_description(); }

}  // namespace orv::test
