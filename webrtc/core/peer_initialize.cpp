// Initialisation: threads, the factory step, the peer connection and the
// Player's bootstrap data channel; the stream and binding boundaries.
#include <exception>
#include <mutex>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "failure.h"
#include "media/authorized_srtp.h"
#include "media/hardware_codec_factories.h"
#include "media/library_trials.h"
#include "media/stereo_audio_factories.h"
#include "orv/internet/formats.h"
#include "peer.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"

namespace orv::internet::webrtc {
namespace {

// Once per process: library logging off and its TLS support initialised. A
// failure is retried by the next creation.
void initialize_process() {
  static std::mutex mutex;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return;
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  if (!rtc::InitializeSSL()) fail("RTC_CRYPTO_INIT");
  done = true;
}

}  // namespace

void Peer::initialize() {
  initialize_process();
  auto network = rtc::Thread::CreateWithSocketServer();
  auto worker = rtc::Thread::Create();
  if (network == nullptr || worker == nullptr) fail("RTC_THREADS");
  network->SetName("orv-network", nullptr);
  worker->SetName("orv-peer", nullptr);
  if (!network->Start() || !worker->Start()) fail("RTC_THREADS");  // the threads stop as they go
  {
    // Exports may already post: the handle is registered before this runs.
    std::lock_guard lock(post_mutex_);
    network_thread_ = std::move(network);
    peer_thread_ = std::move(worker);
  }
  peer_thread_running_ = true;
  install_media_permissions();

  std::exception_ptr error;
  peer_thread_->BlockingCall([&] {
    try {
      factory_step();
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);

  if (!closed_.load()) post(0, [](Peer& peer) { peer.tick(); });
}

// The media objects ask the peer through weak references: a peer that is gone
// permits nothing.
void Peer::install_media_permissions() {
  const std::weak_ptr<MediaPermissions> weak = weak_from_this();
  encoder_bridge_->set_permissions(weak);
  decoder_bridge_->set_permissions(weak);
  const std::weak_ptr<Peer> peer = weak_from_this();
  fence_->set_permission([peer] {
    const auto self = peer.lock();
    return self != nullptr && self->effects_allowed();
  });
  fence_->set_key_frame_request([bridge = std::weak_ptr<EncoderBridge>(encoder_bridge_)] {
    if (const auto encoder = bridge.lock()) encoder->request_key_frame();
  });
  // Called by the outbound gate outside the fence's lock, once per epoch (the
  // fence marks the boundary reported first); the announcement runs on the
  // peer thread.
  fence_->set_boundary_callback([peer](const Boundary& boundary) {
    if (const auto self = peer.lock()) {
      self->notify([boundary](Peer& owner) { owner.announce_boundary(boundary); });
    }
  });
}

void Peer::factory_step() {
  const auto formats = sdp_formats(config_.video_formats());
  const bool host = config_.is_host();

  task_queue_factory_ = ::webrtc::CreateDefaultTaskQueueFactory();
  const std::weak_ptr<Peer> weak = weak_from_this();
  auto device = rtc::make_ref_counted<PcmAudio>(
      host, [weak] { const auto peer = weak.lock(); return peer != nullptr && peer->native_allowed(); },
      [weak](const std::int16_t* pcm, std::int64_t elapsed_ms) {
        if (const auto peer = weak.lock()) peer->play_audio(pcm, elapsed_ms);
      },
      [weak] {
        if (const auto peer = weak.lock(); peer != nullptr && !peer->closed()) peer->cancel();
      },
      callbacks_.playout_delay_ms == nullptr
          ? std::function<unsigned()>()
          : std::function<unsigned()>([weak] {
              const auto peer = weak.lock();
              return peer == nullptr ? 0u : peer->playout_delay();
            }));
  {
    std::lock_guard lock(media_input_mutex_);
    audio_device_ = device;
  }
  factory_ = ::webrtc::CreatePeerConnectionFactory(
      network_thread_.get(), peer_thread_.get(), peer_thread_.get(), device, create_audio_encoder_factory(),
      create_audio_decoder_factory(),
      std::make_unique<HardwareEncoderFactory>(encoder_bridge_,
                                               host ? formats : std::vector<::webrtc::SdpVideoFormat>{}),
      std::make_unique<HardwareDecoderFactory>(decoder_bridge_,
                                               host ? std::vector<::webrtc::SdpVideoFormat>{} : formats),
      nullptr, nullptr, nullptr, make_library_trials());
  if (factory_ == nullptr) fail("RTC_FACTORY");

  ::webrtc::PeerConnectionInterface::RTCConfiguration rtc;
  for (const auto& server : config_.ice_servers()) {
    ::webrtc::PeerConnectionInterface::IceServer entry;
    entry.urls = server.urls;
    entry.username = server.username.value_or("");
    entry.password = server.credential.value_or("");
    rtc.servers.push_back(std::move(entry));
  }
  rtc.type = config_.relay_only() ? ::webrtc::PeerConnectionInterface::kRelay : ::webrtc::PeerConnectionInterface::kAll;
  rtc.bundle_policy = ::webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  rtc.sdp_semantics = ::webrtc::SdpSemantics::kUnifiedPlan;
  // The Player's decoded pictures go straight to its sink: with no playout
  // delay the library's render smoothing would only add a hop to a queue of
  // its own before each picture.
  if (!host) rtc.set_prerenderer_smoothing(false);
  if (config_.local()) rtc.tcp_candidate_policy = ::webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;

  ::webrtc::PeerConnectionDependencies dependencies(this);
  dependencies.rtp_transport_factory = std::make_unique<AuthorizedTransportFactory>(
      std::weak_ptr<MediaPermissions>(weak_from_this()), fence_);
  auto connection = factory_->CreatePeerConnectionOrError(rtc, std::move(dependencies));
  if (!connection.ok()) fail("RTC_PEER_CONNECTION");
  connection_ = connection.MoveValue();

  if (!host) open("bootstrap", config_.attempt_id());
}

}  // namespace orv::internet::webrtc
