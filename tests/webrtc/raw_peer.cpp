/*
 * Runs a WebRTC peer connection behind blocking calls, so that a test can negotiate step by step.
 * start() brings up two threads, the factory and the connection, and has to succeed before
 * describe() or apply_remote(), which use the connection unchecked. Those two start an
 * asynchronous library call and wait on a future that its observer fulfils. The observers are
 * called on the signaling thread, which is also the worker thread, so a negotiation call made from
 * that thread would wait for itself. Local candidates leave through on_candidate, and the other
 * side's enter through add_candidate().
 */
#include "raw_peer.h"

#include <future>
#include <string>

#include "api/create_peerconnection_factory.h"
#include "api/field_trials_view.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "media/hardware_codec_factories.h"
#include "media/stereo_audio_factories.h"
#include "modules/audio_device/include/audio_device.h"

namespace orv::test {
namespace {

// The one field trial a RawPeer may be given: the sockets' receive buffer.
class ReceiveBufferTrial : public webrtc::FieldTrialsView {
 public:
  // For 256 KiB the value reads "Enabled-256".
  explicit ReceiveBufferTrial(int kib) : value_("Enabled-" + std::to_string(kib)) {}
  std::string Lookup(absl::string_view key) const override {
    return key == "WebRTC-SetSocketReceiveBuffer" ? value_ : std::string();
  }

 private:
  const std::string value_;
};

// On success the library passes ownership of the description with the raw pointer; describe() puts
// it into a unique_ptr straight away. Failure arrives as null.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<webrtc::SessionDescriptionInterface*> result;
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override { result.set_value(description); }
  void OnFailure(webrtc::RTCError) override { result.set_value(nullptr); }
};

// Serves both directions with one promise. A promise can be set only once, so every call needs an
// observer of its own.
class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<bool> result;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { result.set_value(error.ok()); }
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { result.set_value(error.ok()); }
};

}  // namespace

// The threads are only created here and run from start() on. The network thread gets a socket
// server because it waits on sockets as well as on tasks.
RawPeer::RawPeer(RawPeerMedia media)
    : network_(rtc::Thread::CreateWithSocketServer()),
      worker_(rtc::Thread::Create()),
      queues_(webrtc::CreateDefaultTaskQueueFactory()),
      media_(std::move(media)) {}

RawPeer::~RawPeer() {
  if (connection_ == nullptr) return;
  // Teardown runs on the signaling thread and finishes before either thread is stopped, since
  // closing the connection needs both. The channel references go first, then the connection, then
  // the factory that made it.
  worker_->BlockingCall([&] {
    {
      std::lock_guard lock(mutex_);
      incoming_.clear();
    }
    connection_->Close();
    connection_ = nullptr;
    factory_ = nullptr;
  });
  worker_->Stop();
  network_->Stop();
}

bool RawPeer::start() {
  network_->Start();
  worker_->Start();
  auto device = worker_->BlockingCall([&] {
    if (media_.audio_device) return media_.audio_device(queues_.get());
    return webrtc::AudioDeviceModule::Create(webrtc::AudioDeviceModule::kDummyAudio, queues_.get());
  });
  // The factories are moved out of media_, so start() can be called only once per object.
  std::unique_ptr<webrtc::VideoEncoderFactory> encoders = std::move(media_.video_encoders);
  if (encoders == nullptr) {
    encoders = std::make_unique<orv::internet::webrtc::HardwareEncoderFactory>(std::vector<webrtc::SdpVideoFormat>{});
  }
  std::unique_ptr<webrtc::VideoDecoderFactory> decoders = std::move(media_.video_decoders);
  if (decoders == nullptr) {
    decoders = std::make_unique<orv::internet::webrtc::HardwareDecoderFactory>(std::vector<webrtc::SdpVideoFormat>{});
  }
  // The worker thread is passed twice, as worker and as signaling thread; signaling_thread()
  // relies on this.
  factory_ = webrtc::CreatePeerConnectionFactory(
      network_.get(), worker_.get(), worker_.get(), device, orv::internet::webrtc::create_audio_encoder_factory(),
      orv::internet::webrtc::create_audio_decoder_factory(), std::move(encoders), std::move(decoders), nullptr,
      nullptr);
  if (factory_ == nullptr) return false;
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  config.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  config.servers = media_.ice_servers;
  if (media_.relay_only) config.type = webrtc::PeerConnectionInterface::kRelay;
  // The connection keeps this object as its observer without owning it, which is why the
  // destructor closes the connection before the members go.
  webrtc::PeerConnectionDependencies dependencies(this);
  dependencies.rtp_transport_factory = std::move(media_.rtp_transports);
  if (media_.socket_receive_buffer_kib > 0) {
    dependencies.trials = std::make_unique<ReceiveBufferTrial>(media_.socket_receive_buffer_kib);
  }
  auto created = factory_->CreatePeerConnectionOrError(config, std::move(dependencies));
  if (!created.ok()) return false;
  connection_ = created.MoveValue();
  return true;
}

std::string RawPeer::describe(bool offer) {
  auto created = rtc::make_ref_counted<CreateObserver>();
  auto future = created->result.get_future();
  if (offer) {
    connection_->CreateOffer(created.get(), {});
  } else {
    connection_->CreateAnswer(created.get(), {});
  }
  std::unique_ptr<webrtc::SessionDescriptionInterface> description(future.get());
  if (description == nullptr) return {};
  std::string sdp;
  // The text has to be taken now, because the description is moved into SetLocalDescription below.
  description->ToString(&sdp);
  auto set = rtc::make_ref_counted<SetObserver>();
  auto done = set->result.get_future();
  connection_->SetLocalDescription(std::move(description), set);
  return done.get() ? sdp : std::string();
}

// Text that does not parse returns false before the connection is touched.
bool RawPeer::apply_remote(webrtc::SdpType type, const std::string& sdp) {
  auto description = webrtc::CreateSessionDescription(type, sdp);
  if (description == nullptr) return false;
  auto set = rtc::make_ref_counted<SetObserver>();
  auto done = set->result.get_future();
  connection_->SetRemoteDescription(std::move(description), set);
  return done.get();
}

// Returns a copy, so the caller can go through it without the lock while OnDataChannel adds more
// on the signaling thread.
std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> RawPeer::incoming() {
  std::lock_guard lock(mutex_);
  return incoming_;
}

void RawPeer::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
  std::lock_guard lock(mutex_);
  incoming_.push_back(std::move(channel));
}

void RawPeer::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  std::string text;
  candidate->ToString(&text);
  // Setting the local description starts the gathering, so on_candidate should be set before
  // describe(); a candidate that finds it empty is dropped.
  if (on_candidate) on_candidate(candidate->sdp_mid(), candidate->sdp_mline_index(), text);
}

// Text that does not parse is dropped silently. AddIceCandidate takes a plain pointer without
// ownership, so the task shares the parsed candidate to keep it alive. The peer is captured by
// reference and must live until the task has run.
void add_candidate(RawPeer& peer, const std::string& mid, int mline, const std::string& text) {
  webrtc::SdpParseError error;
  std::shared_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(mid, mline, text, &error));
  if (parsed == nullptr) return;
  peer.signaling_thread().PostTask([&peer, parsed] { peer.connection().AddIceCandidate(parsed.get()); });
}

}  // namespace orv::test
