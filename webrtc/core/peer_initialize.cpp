// Initialisation: threads, the factory step, the peer connection and the
// Player's bootstrap data channel; the stream and binding boundaries.
#include <exception>
#include <mutex>

#include "api/audio_codecs/audio_decoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "failure.h"
#include "media/hardware_codec_factories.h"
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

void Peer::factory_step() {
  const auto formats = sdp_formats(config_.video_formats());
  const bool host = config_.is_host();

  task_queue_factory_ = ::webrtc::CreateDefaultTaskQueueFactory();
  audio_device_ = ::webrtc::AudioDeviceModule::Create(::webrtc::AudioDeviceModule::kDummyAudio,
                                                      task_queue_factory_.get());
  factory_ = ::webrtc::CreatePeerConnectionFactory(
      network_thread_.get(), peer_thread_.get(), peer_thread_.get(), audio_device_, create_audio_encoder_factory(),
      create_audio_decoder_factory(),
      std::make_unique<HardwareEncoderFactory>(host ? formats : std::vector<::webrtc::SdpVideoFormat>{}),
      std::make_unique<HardwareDecoderFactory>(host ? std::vector<::webrtc::SdpVideoFormat>{} : formats),
      nullptr, nullptr);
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
  if (config_.local()) rtc.tcp_candidate_policy = ::webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;

  ::webrtc::PeerConnectionDependencies dependencies(this);
  auto connection = factory_->CreatePeerConnectionOrError(rtc, std::move(dependencies));
  if (!connection.ok()) fail("RTC_PEER_CONNECTION");
  connection_ = connection.MoveValue();

  if (!host) open("bootstrap", config_.attempt_id());
}

}  // namespace orv::internet::webrtc
