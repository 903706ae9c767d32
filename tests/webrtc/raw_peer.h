// A peer connection made directly with the WebRTC library, without the
// engine: the benchmark's baseline, and a stand-in for the other side when a
// test must put on the wire what the engine itself never sends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/rtp_transport_factory_interface.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/thread.h"

namespace orv::test {

// What a RawPeer's factory is made with: without video codec factories it
// offers no video codec; without an audio device maker it has the library's
// dummy device (which neither captures nor plays).
struct RawPeerMedia {
  std::unique_ptr<webrtc::VideoEncoderFactory> video_encoders;
  std::unique_ptr<webrtc::VideoDecoderFactory> video_decoders;
  // Called once on the peer's worker thread.
  std::function<rtc::scoped_refptr<webrtc::AudioDeviceModule>(webrtc::TaskQueueFactory*)> audio_device;
  // Optional: makes the connection's DTLS-SRTP transports.
  std::unique_ptr<webrtc::RtpTransportFactoryInterface> rtp_transports;
  // Optional: STUN/TURN servers, and whether only relay candidates are used.
  std::vector<webrtc::PeerConnectionInterface::IceServer> ice_servers;
  bool relay_only = false;
  // Optional: the receive buffer, in KiB, of the connection's sockets (the
  // library's own field trial for it); 0 keeps the system's default. The
  // library's video channel sets 256 on a transport it is bundled on.
  int socket_receive_buffer_kib = 0;
};

class RawPeer : public webrtc::PeerConnectionObserver {
 public:
  explicit RawPeer(RawPeerMedia media = {});
  ~RawPeer() override;

  // Threads, factory and peer connection. False on failure.
  bool start();
  webrtc::PeerConnectionInterface& connection() { return *connection_; }
  webrtc::PeerConnectionFactoryInterface& factory() { return *factory_; }
  rtc::Thread& signaling_thread() { return *worker_; }

  // Creates an offer (or answer) and applies it locally; the SDP text, empty on failure.
  std::string describe(bool offer);
  // Applies the other side's description.
  bool apply_remote(webrtc::SdpType type, const std::string& sdp);

  // Called for every local candidate (mid, mline, candidate text), on the signaling thread.
  std::function<void(const std::string&, int, const std::string&)> on_candidate;

  // Channels the other side opened.
  std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> incoming();

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;

 private:
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<webrtc::TaskQueueFactory> queues_;
  RawPeerMedia media_;  // handed to the factory by start()
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;
  std::mutex mutex_;
  std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> incoming_;  // guarded by mutex_
};

// Adds a candidate text to `peer` (any thread).
void add_candidate(RawPeer& peer, const std::string& mid, int mline, const std::string& text);

}  // namespace orv::test
