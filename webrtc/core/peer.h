// One WebRTC session between a Host and a Player.
//
// Threads: the host's threads only validate, copy and post (post, cancel,
// shutdown, the permission tests and the synchronous media answers). Every
// state change runs on the peer thread (the library's worker and signaling
// thread) in posting order; members marked "peer thread" are touched nowhere
// else. The network thread only reads the DTLS transport state and posts back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/functional/any_invocable.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/stats/rtc_stats_report.h"
#include "api/task_queue/task_queue_factory.h"
#include "binding.h"
#include "channel.h"
#include "media/codec_bridges.h"
#include "media/host_call_scope.h"
#include "media/media_fence.h"
#include "media/media_permissions.h"
#include "media/native_video.h"
#include "media/pcm_audio.h"
#include "orv_webrtc.h"
#include "peer_config.h"
#include "recovery_record.h"
#include "rtc_base/thread.h"

namespace orv::internet::webrtc {

class Peer;

// Work handed to the peer thread.
using Operation = absl::AnyInvocable<void(Peer&) &&>;

class Peer final : public ::webrtc::PeerConnectionObserver,
                   public ::rtc::VideoSinkInterface<::webrtc::VideoFrame>,
                   public MediaPermissions,
                   public std::enable_shared_from_this<Peer> {
 public:
  static constexpr std::uint32_t max_pending_tasks = 256;
  static constexpr std::uint64_t max_pending_bytes = 4194304;
  static constexpr std::size_t max_candidates = 64;

  // Validates the configuration (raises its code) and copies the host records.
  Peer(nlohmann::json config, const orv_webrtc_callbacks& callbacks, const orv_webrtc_video_backend& encoder,
       const orv_webrtc_decoder_backend& decoder, std::uint64_t handle);
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Host thread, once: threads, factory, peer connection, first tick. Raises on failure.
  void initialize();

  const PeerConfig& config() const { return config_; }
  std::uint64_t handle() const { return handle_; }
  bool closed() const { return closed_.load(); }
  // Whether the standardized ICE connection state is connected or completed.
  bool ice_connected() const { return ice_connected_.load(); }
  // Host: whether a local track is there and enabled; answered on the peer
  // thread (not to be asked there), false once the threads are stopped.
  bool local_tracks_enabled();

  // Permission tests; any thread.
  bool native_allowed() override;
  bool effects_allowed() override;
  // Network thread: a DTLS transport changed state; the check runs on the peer thread.
  void dtls_state_changed() override;
  // Network thread: the DTLS check's answer, handed back to the peer thread.
  void dtls_checked(bool failed);

  // Any thread: queue work for the peer thread within the task and byte budget.
  bool post(std::uint64_t charged_bytes, Operation operation);
  // Any thread: queue a one-shot notice of the library or the media fence (a
  // negotiation completion, an ICE, connection or stream state, a remote
  // track or stream, the epoch's boundary) outside the budget, so that a host
  // that fills the queue cannot make the session wait for it for ever. Each
  // kind is bounded by nature: one per library request, state change,
  // transceiver, remote stream or epoch. It
  // runs unless the peer closed meanwhile; an error finishes the session with
  // "RTC_OPERATION_FAILED", as for a posted task.
  bool notify(Operation operation);

  // Operations posted by the exports (peer thread).
  void offer(bool restart);
  void description(const std::string& type, const std::string& sdp, int epoch);
  void candidate(const std::string& mid, int mline, const std::string& text, int epoch);
  void open(const std::string& kind, const std::string& id);
  void close_stream(const std::string& id);
  void bind(const std::string& text);

  // Synchronous answers (host threads).
  int write(const std::string& id, const void* data, unsigned len);
  int input(const void* packet, unsigned len);
  bool note_input(std::uint64_t sequence, std::uint32_t epoch);
  bool video(const orv_webrtc_frame& frame);
  bool encoded_frame(const orv_webrtc_encoded& unit);
  bool drop_encoded(std::uint32_t rtp_timestamp, std::uint32_t epoch);
  bool decoded_frame(const orv_webrtc_frame& frame);
  int audio(const std::int16_t* pcm, unsigned frames, std::int64_t timestamp);

  // Lifetime.
  void cancel();                 // any thread
  // Host thread. From then on no host callback is called: before it returns,
  // the host calls of this peer running on other threads have returned. On
  // the peer's own threads it only closes and releases; the caller must shut
  // down elsewhere.
  void shutdown();
  // The caller runs on this peer's network or peer thread, or inside a host
  // call made for this peer on any other thread (codec queues, rendering,
  // playout, a delivery of the host's results), which the shutdown may wait for.
  bool on_own_thread() const;

  // Library notifications (peer thread); they only post.
  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override;
  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override;
  void OnStandardizedIceConnectionChange(::webrtc::PeerConnectionInterface::IceConnectionState state) override;
  void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnTrack(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver) override;
  // The Player's video sink (the library's render thread).
  void OnFrame(const ::webrtc::VideoFrame& frame) override;

  // A statistics report arrived (the statistics observer, on the thread the
  // library delivers on): hands it to `stats` through the posting rules.
  void stats_delivered(rtc::scoped_refptr<const ::webrtc::RTCStatsReport> report);

  // Completion notices, posted by the library observers (peer thread).
  void created(std::unique_ptr<::webrtc::SessionDescriptionInterface> description, int epoch);
  void local_set(bool ok, int epoch);
  void remote_set(bool ok, bool is_offer, int epoch);

  // Ends the session once, telling the host why (peer thread).
  void finish(const std::string& reason);

  // Streams (peer thread), driven by the Channel notifications and the tick.
  void channel_state(const std::string& id, std::optional<Channel::State> state);
  void channel_message(const std::string& id, Channel::Bytes bytes);
  void channel_flush(const std::string& id);
  // Input (peer thread).
  void retire_input();
  void drain_native();

 private:
  using Clock = std::chrono::steady_clock;

  // The handle as the host and the media objects see it: what marks a thread
  // inside a host call made for this peer (HostCallScope).
  const void* host_handle() const { return reinterpret_cast<const void*>(handle_); }

  // Runs a posted task on the peer thread.
  void run(std::uint64_t charged_bytes, Operation operation);
  // Posts outside the task budget (the cancel task, the delayed tick).
  bool post_unbudgeted(Operation operation, std::chrono::milliseconds delay);
  bool expired() const;
  bool permitted();
  // The host cancelled: its finish is on the way (any thread). A permission
  // test that fails from then on is the cancel's doing, and the steps that
  // would react to it leave the ending to the cancel.
  bool cancel_requested() const { return cancel_posted_.load(); }

  void emit(const nlohmann::json& event);
  void install_media_permissions();
  void factory_step();
  void tick();
  void schedule_tick();
  // Statistics (peer thread): the request of the tick, and the report's
  // "ready", "route" and "stats" events.
  void request_stats();
  void stats(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report);
  void announce_route(const std::string& route);

  bool local_candidate(const cricket::Candidate& candidate, bool own_side) const;
  void gathered(nlohmann::json entry);
  void publish_candidates();
  void check_dtls();
  void ice_state(::webrtc::PeerConnectionInterface::IceConnectionState state);
  void connection_state(::webrtc::PeerConnectionInterface::PeerConnectionState state);
  void attach(rtc::scoped_refptr<::webrtc::DataChannelInterface> data_channel, bool local);
  void tick_streams();
  // A stream's step without asking the host's permission again, and its
  // flush; `permission_checked`: asked just before by the caller.
  void update_stream(const std::string& id, std::optional<Channel::State> state);
  void flush_stream(Channel& channel, bool permission_checked);
  void close_all_streams(bool unobserve);
  // Binding and bootstrap (peer thread).
  void bootstrap_received(const Channel::Bytes& bytes);
  void bootstrap_bound();
  void bootstrap_message(nlohmann::json operation);
  bool required_channels_ready();
  // The bound identity names these two fingerprints (bound peers only).
  bool bound_identity_holds(const std::string& local_fingerprint, const std::string& remote_fingerprint) const;
  void media_ready();
  // Media (peer thread): tracks and transceivers, codec policy, the negotiated
  // media check, the remote track, and the media boundary exchange.
  void prepare_media();
  void apply_sending_policy();     // Host
  void seed_bandwidth_estimate();  // Host, when the gate opens
  void fence_codecs();
  void remote_track(rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> transceiver);
  void boundary_message(const nlohmann::json& message);
  void boundary_ready(const Boundary& boundary);
  void announce_boundary(const Boundary& boundary);
  void activate_media();
  // Media recovery (peer thread): ICE failed or disconnected (or the other
  // side paused media), the tick's timed step, the completion check, and the
  // steps a decision names.
  void connectivity_lost(bool failed);
  // "pause_media" or "recovery_ready" for `epoch` (checked: not below the
  // decoder's epoch), from the bootstrap stream.
  void recovery_message(const std::string& op, std::uint32_t epoch);
  void recovery_tick();
  void maybe_recovered();
  void apply(unsigned steps);
  void pause_media(bool announce);
  void release_input_streams();
  void resume_media(bool capture_required);
  void emit_recovered(bool capture_required);
  // Player playout (the audio device's thread): hands one 10 ms block to the host.
  void play_audio(const std::int16_t* pcm, std::int64_t elapsed_ms);
  // Player: the host's playout delay in ms, 0 once the host has destroyed the
  // peer (the library's threads that ask).
  unsigned playout_delay();
  void input_packet(const Channel& channel, const Channel::Bytes& bytes);
  bool native_allowed_quietly();
  Clock::time_point drain_limit() const;
  void disable_local_tracks();
  void teardown();

  // Identity of the attempt (constant after construction).
  const PeerConfig config_;
  const orv_webrtc_callbacks callbacks_;
  const orv_webrtc_video_backend encoder_backend_;
  const orv_webrtc_decoder_backend decoder_backend_;
  const std::uint64_t handle_;
  const Clock::time_point deadline_;

  // Life flags (any thread).
  std::atomic<bool> closed_{false};
  std::atomic<bool> native_{false};
  std::atomic<bool> effects_{false};
  std::atomic<bool> continuous_{false};
  std::atomic<bool> input_retired_{false};
  std::atomic<bool> ice_connected_{false};  // written on the peer thread
  std::atomic<bool> cancel_posted_{false};
  // The host destroyed the peer: no host callback is called any more.
  std::atomic<bool> released_{false};

  // Post accounting.
  std::mutex post_mutex_;
  std::uint32_t pending_tasks_ = 0;   // guarded by post_mutex_
  std::uint64_t pending_bytes_ = 0;   // guarded by post_mutex_
  bool threads_stopping_ = false;     // guarded by post_mutex_: no more posting

  // Guards `closed_` against the DTLS check's post-back from the network thread.
  std::mutex shutdown_mutex_;

  // Threads: created by initialize, stopped by shutdown (host thread).
  std::unique_ptr<rtc::Thread> network_thread_;
  std::unique_ptr<rtc::Thread> peer_thread_;
  std::atomic<bool> peer_thread_running_{false};

  // The gate of every host call the engine makes for this peer (any thread),
  // closed by shutdown; shared with the codec bridges and the video source.
  const std::shared_ptr<HostCallGate> gate_;
  // Media shared with the library's codec, frame and transport objects
  // (created with the peer, their permissions installed by initialize).
  const std::shared_ptr<EncoderBridge> encoder_bridge_;
  const std::shared_ptr<DecoderBridge> decoder_bridge_;
  const std::shared_ptr<MediaFence> fence_;
  // The host threads' way to the video source and the audio device: written on
  // the peer thread, read by `video` and `audio`.
  std::mutex media_input_mutex_;
  rtc::scoped_refptr<NativeSource> video_source_;  // guarded by media_input_mutex_ (Host)
  rtc::scoped_refptr<PcmAudio> audio_device_;      // guarded by media_input_mutex_

  // Library objects (peer thread).
  std::unique_ptr<::webrtc::TaskQueueFactory> task_queue_factory_;
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> connection_;
  // Streams by id, live and finished (peer thread).
  std::map<std::string, std::shared_ptr<Channel>> channels_;
  // The same entries for the host-thread operations (`write`, `input`). Lock
  // order: streams_mutex_, then a Channel's queue mutex.
  std::mutex streams_mutex_;
  std::map<std::string, std::shared_ptr<Channel>> streams_;  // guarded by streams_mutex_
  // Queued bytes over all streams.
  std::atomic<std::uint64_t> buffered_total_{0};

  // Binding (peer thread): set once by a successful bind.
  std::optional<Binding> binding_;
  std::string peer_binding_digest_;
  std::int64_t media_negotiation_epoch_ = 0;  // one above an epoch: may exceed the int range
  bool bound_sent_ = false;
  bool reoffer_made_ = false;
  bool media_prepared_ = false;
  // Media recovery (peer thread): the record, created by binding, and the two
  // readiness marks of the running recovery (cleared by each media pause).
  std::optional<RecoveryRecord> recovery_;
  bool peer_recovery_ready_ = false;
  bool recovery_ready_sent_ = false;

  // Media objects (peer thread).
  rtc::scoped_refptr<::webrtc::VideoTrackInterface> video_track_;  // Host
  rtc::scoped_refptr<::webrtc::AudioTrackInterface> audio_track_;  // Host
  rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> video_transceiver_;
  rtc::scoped_refptr<::webrtc::RtpTransceiverInterface> audio_transceiver_;
  rtc::scoped_refptr<::webrtc::VideoTrackInterface> remote_video_track_;  // Player
  // A boundary the Player received before media became active.
  std::optional<Boundary> pending_boundary_;

  // Input and the native drain (peer thread).
  bool input_granted_ = false;
  bool draining_ = false;
  Clock::time_point drain_deadline_{};

  // Statistics schedule and announcements (peer thread).
  bool stats_in_flight_ = false;
  Clock::time_point next_stats_{};
  bool ready_announced_ = false;
  std::string last_route_;

  // Negotiation state (peer thread).
  int local_epoch_ = 0;
  int remote_epoch_ = 0;
  int described_epoch_ = 0;
  bool local_pending_ = false;
  bool remote_pending_ = false;
  bool exchange_open_ = false;
  bool dtls_check_in_flight_ = false;
  std::vector<nlohmann::json> pending_local_candidates_;
  std::vector<nlohmann::json> queued_remote_candidates_;
};

}  // namespace orv::internet::webrtc
