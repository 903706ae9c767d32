// Media on the peer: preparing tracks and transceivers with the codec policy,
// checking what was negotiated, the Player's remote track and video sink, the
// media boundary exchange on the bootstrap stream, and the host's media calls.
#include <stdexcept>

#include "api/make_ref_counted.h"
#include "api/rtp_parameters.h"
#include "failure.h"
#include "media/fenced_frames.h"
#include "media/media_profile.h"
#include "orv/internet/readers.h"
#include "peer.h"

namespace orv::internet::webrtc {
namespace {

constexpr const char* video_track_id = "orv-desktop";
constexpr const char* audio_track_id = "orv-loopback";
constexpr const char* stream_id = "orv-stream";

bool is_sending_policy_special(const Media& media) {
  return media.width == 1920 && media.height == 1080 && media.fps == 60 && media.bitrate_mbps == 20;
}

std::uint32_t read_u32(const nlohmann::json& message, const char* key, std::uint64_t max, const char* code) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_number_integer()) refuse(code);
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > max) refuse(code);
    return static_cast<std::uint32_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < 0 || static_cast<std::uint64_t>(value) > max) refuse(code);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void Peer::prepare_media() {
  if (media_prepared_ || !native_allowed_quietly()) refuse("RTC_MEDIA_PERMISSION");
  const bool host = config_.is_host();
  const auto media = encoder_bridge_->media();

  if (host) {
    auto source = rtc::make_ref_counted<NativeSource>(host_handle(), gate_);
    {
      std::lock_guard lock(media_input_mutex_);
      video_source_ = source;
    }
    video_track_ = factory_->CreateVideoTrack(video_track_id, source.get());
    cricket::AudioOptions options;
    options.echo_cancellation = false;
    options.auto_gain_control = false;
    options.noise_suppression = false;
    options.highpass_filter = false;
    const auto audio_source = factory_->CreateAudioSource(options);
    if (audio_source != nullptr) audio_track_ = factory_->CreateAudioTrack(audio_track_id, audio_source.get());
    if (video_track_ == nullptr || audio_track_ == nullptr) fail("RTC_MEDIA_TRACK");
    const auto video_sender = connection_->AddTrack(video_track_, {stream_id});
    if (!video_sender.ok()) fail("RTC_MEDIA_TRACK");
    const auto audio_sender = connection_->AddTrack(audio_track_, {stream_id});
    if (!audio_sender.ok()) fail("RTC_MEDIA_TRACK");
    for (const auto& transceiver : connection_->GetTransceivers()) {
      if (transceiver->sender() == video_sender.value()) video_transceiver_ = transceiver;
      if (transceiver->sender() == audio_sender.value()) audio_transceiver_ = transceiver;
    }
    if (video_transceiver_ == nullptr || audio_transceiver_ == nullptr ||
        !video_transceiver_->SetDirectionWithError(::webrtc::RtpTransceiverDirection::kSendOnly).ok() ||
        !audio_transceiver_->SetDirectionWithError(::webrtc::RtpTransceiverDirection::kSendOnly).ok()) {
      fail("RTC_MEDIA_TRANSCEIVER");
    }
  } else {
    ::webrtc::RtpTransceiverInit init;
    init.direction = ::webrtc::RtpTransceiverDirection::kRecvOnly;
    init.stream_ids = {stream_id};
    const auto video = connection_->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
    if (!video.ok()) fail("RTC_MEDIA_TRANSCEIVER");
    video_transceiver_ = video.value();
    const auto audio = connection_->AddTransceiver(cricket::MEDIA_TYPE_AUDIO, init);
    if (!audio.ok()) fail("RTC_MEDIA_TRANSCEIVER");
    audio_transceiver_ = audio.value();
  }

  const auto capabilities = [&](cricket::MediaType type) {
    return host ? factory_->GetRtpSenderCapabilities(type) : factory_->GetRtpReceiverCapabilities(type);
  };
  auto video_codecs = video_codec_preferences(capabilities(cricket::MEDIA_TYPE_VIDEO).codecs, media);
  if (video_codecs.empty() || !video_transceiver_->SetCodecPreferences(video_codecs).ok()) {
    fail("RTC_CODEC_UNAVAILABLE");
  }
  std::vector<::webrtc::RtpCodecCapability> opus;
  for (const auto& codec : capabilities(cricket::MEDIA_TYPE_AUDIO).codecs) {
    if (codec.name == "opus") opus.push_back(codec);
  }
  if (opus.empty() || !audio_transceiver_->SetCodecPreferences(opus).ok()) fail("RTC_AUDIO_CODEC_UNAVAILABLE");

  if (host) {
    video_transceiver_->sender()->SetEncoderToPacketizerFrameTransformer(
        rtc::make_ref_counted<FencedFrames>(fence_, /*video=*/true));
    audio_transceiver_->sender()->SetEncoderToPacketizerFrameTransformer(
        rtc::make_ref_counted<FencedFrames>(fence_, /*video=*/false));

    apply_sending_policy();
    if (is_sending_policy_special(media)) {
      ::webrtc::BitrateSettings settings;
      settings.start_bitrate_bps = 10000000;
      if (!connection_->SetBitrate(settings).ok()) fail("RTC_MEDIA_POLICY");
    }
  }
  media_prepared_ = true;
}

// The Host's video sender: resolution kept, bit rates and frame rate from the
// session's media. Applied at preparation and again once negotiated, because
// the negotiation gives the sender new encodings.
void Peer::apply_sending_policy() {
  const auto media = encoder_bridge_->media();
  const bool special = is_sending_policy_special(media);
  const int max_bitrate = special ? 20000000 : media.bitrate_mbps * 1000000;
  auto parameters = video_transceiver_->sender()->GetParameters();
  parameters.degradation_preference = ::webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
  for (auto& encoding : parameters.encodings) {
    encoding.max_bitrate_bps = max_bitrate;
    if (special) encoding.min_bitrate_bps = 4000000;
    encoding.max_framerate = media.fps;
  }
  if (!video_transceiver_->sender()->SetParameters(parameters).ok()) fail("RTC_MEDIA_POLICY");
}

// The bandwidth estimate starts where media starts. The library probes the
// link as soon as it is connected, but those probes are refused by the media
// fence while its gate is shut, so without a new start the estimate would
// stay at the library's initial 300 kbit/s and rise only slowly: once the
// gate opens the estimate starts at half the session's maximum rate (the
// 1080p60 profile's own start rate, 10 Mbit/s, is the same rule). The Host
// also starts it so when media becomes active, before its first picture: the
// encoder is set up with the estimate of that moment, and a first key frame
// at the initial 300 kbit/s comes out too coarse to read.
void Peer::seed_bandwidth_estimate() {
  const auto media = encoder_bridge_->media();
  const int max_bitrate = is_sending_policy_special(media) ? 20000000 : media.bitrate_mbps * 1000000;
  ::webrtc::BitrateSettings settings;
  settings.start_bitrate_bps = max_bitrate / 2;
  if (!connection_->SetBitrate(settings).ok()) fail("RTC_MEDIA_POLICY");
}

void Peer::fence_codecs() {
  if (video_transceiver_ == nullptr || audio_transceiver_ == nullptr) refuse("RTC_MEDIA_TRANSCEIVER");
  const bool host = config_.is_host();
  const auto wanted =
      host ? ::webrtc::RtpTransceiverDirection::kSendOnly : ::webrtc::RtpTransceiverDirection::kRecvOnly;
  const auto video_mid = video_transceiver_->mid();
  const auto audio_mid = audio_transceiver_->mid();
  const bool directions = video_transceiver_->current_direction() == wanted &&
                          audio_transceiver_->current_direction() == wanted;
  const bool tracks = !host || (video_transceiver_->sender()->track() == video_track_ &&
                                audio_transceiver_->sender()->track() == audio_track_);
  if (connection_->signaling_state() != ::webrtc::PeerConnectionInterface::kStable || !video_mid || !audio_mid ||
      *video_mid == *audio_mid || !directions || !tracks) {
    refuse("RTC_MEDIA_DIRECTION");
  }
  const auto codecs_of = [&](const rtc::scoped_refptr<::webrtc::RtpTransceiverInterface>& transceiver) {
    return host ? transceiver->sender()->GetParameters().codecs : transceiver->receiver()->GetParameters().codecs;
  };
  fence_->clear_codecs();
  fence_->codecs(codecs_of(video_transceiver_), /*video=*/true);
  fence_->codecs(codecs_of(audio_transceiver_), /*video=*/false);
}

void Peer::OnTrack(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver) {
  notify([transceiver = std::move(transceiver)](Peer& peer) mutable { peer.remote_track(std::move(transceiver)); });
}

void Peer::remote_track(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver) {
  if (closed_.load()) return;
  if (!native_allowed_quietly() || config_.is_host()) {
    finish("RTC_UNEXPECTED_TRACK");
    return;
  }
  const auto track = transceiver->receiver()->track();
  if (track == nullptr || track->kind() != ::webrtc::MediaStreamTrackInterface::kVideoKind) return;
  if (remote_video_track_ != nullptr) {
    finish("RTC_TRACK_LIMIT");
    return;
  }
  remote_video_track_ = rtc::scoped_refptr<::webrtc::VideoTrackInterface>(
      static_cast<::webrtc::VideoTrackInterface*>(track.get()));
  remote_video_track_->AddOrUpdateSink(this, rtc::VideoSinkWants());
}

void Peer::OnFrame(const ::webrtc::VideoFrame& frame) {
  if (callbacks_.on_video_frame == nullptr || released_.load()) return;
  try {
    if (!effects_allowed()) return;
    const auto* native = native_record(frame.video_frame_buffer().get());
    if (native == nullptr) return;
    const orv_webrtc_frame record = *native;
    if (record.epoch != decoder_bridge_->epoch()) return;  // an older epoch is not shown
    {
      const HostCallScope scope(host_handle(), *gate_);
      if (!scope.admitted()) return;
      callbacks_.on_video_frame(callbacks_.user, &record);
    }
    fence_->submitted(record.rtp_timestamp, record.epoch);
  } catch (...) {
    if (!closed_.load()) cancel();
  }
}

// Media becomes active (first negotiation, or the resume after a recovery):
// frames captured from now on may go out (the Host's encoder starting at the
// estimate's start rate), and a boundary the Player received in the meantime
// is accepted.
void Peer::activate_media() {
  if (config_.is_host()) seed_bandwidth_estimate();
  fence_->resume();
  effects_ = true;
  if (pending_boundary_) {
    const auto boundary = *pending_boundary_;
    pending_boundary_.reset();
    boundary_ready(boundary);
  }
}

// --- The media boundary on the bootstrap stream.

void Peer::announce_boundary(const Boundary& boundary) {
  if (!config_.is_host() || !effects_allowed() || boundary.epoch != encoder_bridge_->epoch()) return;
  bootstrap_message({{"op", "media_boundary"},
                     {"media_epoch", boundary.epoch},
                     {"video_payload", boundary.video_payload},
                     {"video_timestamp", boundary.video_timestamp},
                     {"audio_payload", boundary.audio_payload},
                     {"audio_timestamp", boundary.audio_timestamp}});
}

void Peer::boundary_message(const nlohmann::json& message) {
  if (cancel_requested()) return;  // the host's cancel ends the session, not this message
  if (!native_allowed_quietly() || !binding_ || !message.is_object()) refuse("RTC_BOOTSTRAP_PERMISSION");
  const auto digest = message.find("binding_digest");
  if (digest == message.end() || !digest->is_string() || *digest != binding_->digest) {
    refuse("RTC_BOOTSTRAP_PERMISSION");
  }
  const auto op_member = message.find("op");
  if (op_member == message.end() || !op_member->is_string()) refuse("RTC_RANGE");
  const auto op = op_member->get<std::string>();
  const auto epoch = read_u32(message, "media_epoch", 2, "RTC_RANGE");
  if (epoch < 1) refuse("RTC_RANGE");
  const bool fence_op = op == "media_boundary" || op == "media_boundary_ack";
  const bool recovery_op = op == "pause_media" || op == "recovery_ready";
  if (message.size() != (fence_op ? 7u : 3u)) refuse("RTC_SCHEMA");
  const auto current = decoder_bridge_->epoch();
  if (epoch < current) return;  // an earlier epoch's message is ignored
  if (recovery_op) {
    recovery_message(op, epoch);
    return;
  }
  if (epoch > current || !fence_op) refuse("RTC_MEDIA_EPOCH");
  for (const char* key : {"video_payload", "video_timestamp", "audio_payload", "audio_timestamp"}) {
    if (!message.contains(key)) refuse("RTC_SCHEMA");
  }
  const Boundary boundary{epoch, read_u32(message, "video_payload", 127, "RTC_RANGE"),
                          read_u32(message, "video_timestamp", 4294967295u, "RTC_RTP_TIMESTAMP"),
                          read_u32(message, "audio_payload", 127, "RTC_RANGE"),
                          read_u32(message, "audio_timestamp", 4294967295u, "RTC_RTP_TIMESTAMP")};
  if (op == "media_boundary") {
    if (config_.is_host() || (pending_boundary_ && !(*pending_boundary_ == boundary))) refuse("RTC_MEDIA_BOUNDARY");
    if (effects_.load()) {
      boundary_ready(boundary);
    } else {
      pending_boundary_ = boundary;
    }
    return;
  }
  // The acknowledgement must name the boundary this Host reported; it opens the
  // gate, and the next encoded frame is a key frame.
  if (!config_.is_host() || !effects_allowed()) refuse("RTC_MEDIA_BOUNDARY");
  const bool was_open = fence_->gate_open();  // the gate opens only here, on the peer thread
  if (!fence_->acknowledge(boundary)) refuse("RTC_MEDIA_BOUNDARY");
  if (!was_open) {
    encoder_bridge_->request_key_frame();
    seed_bandwidth_estimate();
  }
}

void Peer::boundary_ready(const Boundary& boundary) {
  if (config_.is_host() || !effects_allowed() || !fence_->receive_boundary(boundary)) refuse("RTC_MEDIA_BOUNDARY");
  bootstrap_message({{"op", "media_boundary_ack"},
                     {"media_epoch", boundary.epoch},
                     {"video_payload", boundary.video_payload},
                     {"video_timestamp", boundary.video_timestamp},
                     {"audio_payload", boundary.audio_payload},
                     {"audio_timestamp", boundary.audio_timestamp}});
}

bool Peer::local_tracks_enabled() {
  if (peer_thread_ == nullptr || !peer_thread_running_.load()) return false;
  return peer_thread_->BlockingCall([this] {
    return (video_track_ != nullptr && video_track_->enabled()) || (audio_track_ != nullptr && audio_track_->enabled());
  });
}

// --- The host's media calls (host threads).

bool Peer::note_input(std::uint64_t sequence, std::uint32_t epoch) {
  return config_.is_host() && effects_allowed() && fence_->note_input(sequence, epoch);
}

bool Peer::video(const orv_webrtc_frame& frame) {
  if (!effects_allowed()) return false;
  if (!config_.is_host() || frame.handle == nullptr || frame.retain == nullptr || frame.release == nullptr) {
    return false;
  }
  if (std::pair{frame.width, frame.height} != encoder_bridge_->media_size()) return false;
  rtc::scoped_refptr<NativeSource> source;
  {
    std::lock_guard lock(media_input_mutex_);
    source = video_source_;
  }
  if (source == nullptr || !effects_allowed()) return false;
  auto copy = frame;
  copy.epoch = encoder_bridge_->epoch();
  source->submit(copy);
  return true;
}

bool Peer::encoded_frame(const orv_webrtc_encoded& unit) { return encoder_bridge_->encoded_frame(unit); }

bool Peer::drop_encoded(std::uint32_t rtp_timestamp, std::uint32_t epoch) {
  return encoder_bridge_->drop_encoded(rtp_timestamp, epoch);
}

bool Peer::decoded_frame(const orv_webrtc_frame& frame) { return decoder_bridge_->decoded_frame(frame); }

int Peer::audio(const std::int16_t* pcm, unsigned frames, std::int64_t timestamp) {
  rtc::scoped_refptr<PcmAudio> device;
  {
    std::lock_guard lock(media_input_mutex_);
    device = audio_device_;
  }
  if (device == nullptr || !effects_allowed()) return 0;
  return device->push(pcm, frames, timestamp);
}

void Peer::play_audio(const std::int16_t* pcm, std::int64_t elapsed_ms) {
  if (callbacks_.on_audio == nullptr || !effects_allowed()) return;
  const HostCallScope scope(host_handle(), *gate_);
  if (!scope.admitted()) return;
  callbacks_.on_audio(callbacks_.user, pcm, 480, elapsed_ms);
}

unsigned Peer::playout_delay() {
  if (callbacks_.playout_delay_ms == nullptr || released_.load()) return 0;
  const HostCallScope scope(host_handle(), *gate_);
  if (!scope.admitted()) return 0;
  return callbacks_.playout_delay_ms(callbacks_.user);
}

}  // namespace orv::internet::webrtc
