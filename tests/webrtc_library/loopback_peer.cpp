/*
 * Runs one end of a real WebRTC connection confined to the loopback interface, and turns the
 * library's asynchronous callbacks into blocking calls for a test thread. One-shot results, such
 * as descriptions and statistics, come back through a promise that an observer fulfils and the
 * caller waits on. Lasting state, such as connection status, rendered frames and received
 * messages, is written by the peer's observer through note() under one mutex and read through
 * locking accessors, usually from within wait_until(). negotiate() joins two peers by passing
 * complete descriptions directly between them, so no candidates are exchanged separately.
 */
#include "loopback_peer.h"

#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "api/audio_codecs/builtin_audio_decoder_factory.h"
#include "api/audio_codecs/builtin_audio_encoder_factory.h"
#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "rtc_base/network_constants.h"

namespace orv::webrtc_library_test {
namespace {

// Long enough for any healthy run on a loaded machine; only a broken
// library reaches it.
constexpr auto safety_limit = std::chrono::seconds(60);

// Keeps the candidate lines of `sdp` whose address is a loopback address.
std::string loopback_candidates_only(const std::string& sdp) {
  std::istringstream lines(sdp);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("a=candidate:", 0) == 0) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 5 && fields >> field; ++i) {
      }
      if (field != "127.0.0.1" && field != "::1") continue;
    }
    out += line;
    // getline removed only the newline, so a carriage return before it is still in the line and
    // the CRLF ending is restored.
    out += '\n';
  }
  return out;
}

// Success and failure both fulfil the one promise, so create() wakes either way. A promise takes a
// single value, so each call needs a new observer.
class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::promise<webrtc::RTCErrorOr<std::string>> result;
  void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
    // The callback hands over ownership of the raw pointer; the unique_ptr frees it once the text
    // is taken.
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(description);
    std::string sdp;
    owned->ToString(&sdp);
    result.set_value(std::move(sdp));
  }
  void OnFailure(webrtc::RTCError error) override { result.set_value(std::move(error)); }
};

class LocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  std::promise<webrtc::RTCError> result;
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { result.set_value(std::move(error)); }
};

class RemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  std::promise<webrtc::RTCError> result;
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { result.set_value(std::move(error)); }
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  std::promise<rtc::scoped_refptr<const webrtc::RTCStatsReport>> result;
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    result.set_value(report);
  }
};

// Throws on malformed text, unlike a description the library parses but refuses, which comes back
// as an RTCError. Callers of negotiate() can therefore meet both.
std::unique_ptr<webrtc::SessionDescriptionInterface> parse(webrtc::SdpType type, const std::string& sdp) {
  webrtc::SdpParseError error;
  auto description = webrtc::CreateSessionDescription(type, sdp, &error);
  if (!description) throw std::runtime_error("unparsable description: " + error.description);
  return description;
}

// Blocks until the observer is called on the signaling thread, so it must run on another thread or
// it would wait for itself. The same holds for set_local(), set_remote() and stats().
webrtc::RTCErrorOr<std::string> create(webrtc::PeerConnectionInterface& connection, bool offer) {
  auto observer = rtc::make_ref_counted<CreateObserver>();
  auto result = observer->result.get_future();
  if (offer)
    connection.CreateOffer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  else
    connection.CreateAnswer(observer.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  return result.get();
}

webrtc::RTCError set_local(webrtc::PeerConnectionInterface& connection, webrtc::SdpType type, const std::string& sdp) {
  auto observer = rtc::make_ref_counted<LocalObserver>();
  auto result = observer->result.get_future();
  connection.SetLocalDescription(parse(type, sdp), observer);
  return result.get();
}

webrtc::RTCError set_remote(webrtc::PeerConnectionInterface& connection, webrtc::SdpType type, const std::string& sdp) {
  auto observer = rtc::make_ref_counted<RemoteObserver>();
  auto result = observer->result.get_future();
  connection.SetRemoteDescription(parse(type, sdp), observer);
  return result.get();
}

// The local description once gathering is complete, loopback candidates only.
webrtc::RTCErrorOr<std::string> gathered_description(LoopbackPeer& peer) {
  // The local description gains its candidates as gathering proceeds, so reading it earlier could
  // give the other peer too few addresses to connect.
  if (!peer.wait_until([&] { return peer.gathering_complete(); }))
    return webrtc::RTCError(webrtc::RTCErrorType::INTERNAL_ERROR, "candidate gathering did not complete");
  std::string sdp;
  peer.connection().local_description()->ToString(&sdp);
  return loopback_candidates_only(sdp);
}

}  // namespace

// Records what the library reports; runs on the signaling thread, except
// OnFrame (render path) and the data-channel messages (network path).
class LoopbackPeer::Observer : public webrtc::PeerConnectionObserver,
                               public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  explicit Observer(LoopbackPeer& peer) : peer_(peer) {}
  ~Observer() override {
    // The channels hold plain pointers to their observers, which are destroyed with this object,
    // so they must be detached first.
    for (auto& channel : channels_) channel->UnregisterObserver();
  }

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    // Allocated on the heap so that the address registered with the channel stays the same when
    // the vector grows.
    auto observer = std::make_unique<ChannelObserver>(peer_);
    channel->RegisterObserver(observer.get());
    channels_.push_back(channel);
    channel_observers_.push_back(std::move(observer));
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState state) override {
    if (state == webrtc::PeerConnectionInterface::kIceGatheringComplete)
      peer_.note([this] { peer_.gathered_ = true; });
  }
  void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
    // Follows the current state rather than latching: leaving kConnected sets connected_ back to
    // false, while gathered_ once set stays set.
    bool connected = state == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected;
    peer_.note([this, connected] { peer_.connected_ = connected; });
  }
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override {
    auto track = transceiver->receiver()->track();
    if (track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind)
      static_cast<webrtc::VideoTrackInterface*>(track.get())->AddOrUpdateSink(this, rtc::VideoSinkWants());
  }
  void OnFrame(const webrtc::VideoFrame&) override {
    peer_.note([this] { ++peer_.frames_rendered_; });
  }

 private:
  class ChannelObserver : public webrtc::DataChannelObserver {
   public:
    explicit ChannelObserver(LoopbackPeer& peer) : peer_(peer) {}
    void OnStateChange() override {}
    void OnMessage(const webrtc::DataBuffer& buffer) override {
      std::string text(buffer.data.cdata<char>(), buffer.size());
      // Capturing the local text by reference works because note() runs the change before it
      // returns.
      peer_.note([this, &text] { peer_.messages_.push_back(text); });
    }

   private:
    LoopbackPeer& peer_;
  };

  LoopbackPeer& peer_;
  // Signaling thread only.
  std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> channels_;
  std::vector<std::unique_ptr<ChannelObserver>> channel_observers_;
};

LoopbackPeer::LoopbackPeer(PeerSetup setup) {
  network_ = rtc::Thread::CreateWithSocketServer();
  network_->Start();
  worker_ = rtc::Thread::Create();
  worker_->Start();
  // Must exist before the connection, which keeps only a plain pointer to it.
  observer_ = std::make_unique<Observer>(*this);
  // The worker thread is passed twice because it also serves as the signaling thread; the
  // destructor relies on this when it releases the observer there.
  factory_ = webrtc::CreatePeerConnectionFactory(
      network_.get(), worker_.get(), worker_.get(), nullptr, webrtc::CreateBuiltinAudioEncoderFactory(),
      webrtc::CreateBuiltinAudioDecoderFactory(), std::move(setup.video_encoders), std::move(setup.video_decoders),
      nullptr, nullptr);
  if (!factory_) throw std::runtime_error("no peer connection factory");
  // The loopback interface is ignored by default; the tests use nothing else.
  webrtc::PeerConnectionFactoryInterface::Options options;
  options.network_ignore_mask = 0;
  // Has to precede the creation of the connection, which takes its network options from the
  // factory at that point.
  factory_->SetOptions(options);

  webrtc::PeerConnectionInterface::RTCConfiguration configuration;
  configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  // With bundling and RTCP multiplexing required, all media and data share one transport, so there
  // is a single path to gather candidates for and connect.
  configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
  configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
  configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
  webrtc::PeerConnectionDependencies dependencies(observer_.get());
  dependencies.rtp_transport_factory = std::move(setup.rtp_transport_factory);
  auto connection = factory_->CreatePeerConnectionOrError(configuration, std::move(dependencies));
  if (!connection.ok()) throw std::runtime_error(std::string("no peer connection: ") + connection.error().message());
  connection_ = connection.MoveValue();
}

LoopbackPeer::~LoopbackPeer() {
  // The order matters: the connection goes before the observer it reports to, and both threads
  // stop last, because closing and releasing these objects still runs work on them.
  if (connection_) connection_->Close();
  connection_ = nullptr;
  factory_ = nullptr;
  // The observer's data channels are released on the signaling thread.
  worker_->BlockingCall([this] { observer_.reset(); });
  worker_->Stop();
  network_->Stop();
}

void LoopbackPeer::note(const std::function<void()>& change) {
  {
    std::lock_guard lock(mutex_);
    change();
  }
  // Notifies after the lock is released, so a woken waiter does not at once block on the mutex.
  changed_.notify_all();
}

bool LoopbackPeer::wait_until(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + safety_limit;
  std::unique_lock lock(mutex_);
  while (true) {
    // The condition runs unlocked because it usually calls accessors such as connected(), which
    // take the same mutex.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (std::chrono::steady_clock::now() >= limit) return false;
    // A change made between the check and this wait sends its notification too early to be heard;
    // the 20 ms timeout bounds that delay. It also lets conditions on things note() never
    // announces, such as a clock or a decoder's counter, be noticed.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

bool LoopbackPeer::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

bool LoopbackPeer::gathering_complete() const {
  std::lock_guard lock(mutex_);
  return gathered_;
}

int LoopbackPeer::frames_rendered() const {
  std::lock_guard lock(mutex_);
  return frames_rendered_;
}

std::vector<std::string> LoopbackPeer::messages() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it while further messages arrive.
  return messages_;
}

rtc::scoped_refptr<const webrtc::RTCStatsReport> LoopbackPeer::stats() {
  auto observer = rtc::make_ref_counted<StatsObserver>();
  auto result = observer->result.get_future();
  connection_->GetStats(observer.get());
  return result.get();
}

// Returns the first error met. Success means only that both descriptions were applied; the
// connection forms afterwards, so callers still wait for connected().
webrtc::RTCError negotiate(LoopbackPeer& offerer, LoopbackPeer& answerer) {
  auto offer = create(offerer.connection(), true);
  if (!offer.ok()) return offer.MoveError();
  // Applying the offer locally is what starts gathering, so it must come before
  // gathered_description(), which would otherwise wait until the safety limit.
  if (auto error = set_local(offerer.connection(), webrtc::SdpType::kOffer, offer.value()); !error.ok()) return error;
  auto gathered_offer = gathered_description(offerer);
  if (!gathered_offer.ok()) return gathered_offer.MoveError();
  if (auto error = set_remote(answerer.connection(), webrtc::SdpType::kOffer, gathered_offer.value()); !error.ok())
    return error;
  auto answer = create(answerer.connection(), false);
  if (!answer.ok()) return answer.MoveError();
  // The answerer gathers only now, after the remote offer has told it what to answer.
  if (auto error = set_local(answerer.connection(), webrtc::SdpType::kAnswer, answer.value()); !error.ok())
    return error;
  auto gathered_answer = gathered_description(answerer);
  if (!gathered_answer.ok()) return gathered_answer.MoveError();
  return set_remote(offerer.connection(), webrtc::SdpType::kAnswer, gathered_answer.value());
}

}  // namespace orv::webrtc_library_test
