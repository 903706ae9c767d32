// One real peer connection of the WebRTC library with its own threads, for
// tests that connect two of them inside one process over the loopback
// interface (host candidates only).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/rtp_transport_factory_interface.h"
#include "api/stats/rtc_stats_report.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "rtc_base/thread.h"

namespace orv::webrtc_library_test {

struct PeerSetup {
  std::unique_ptr<webrtc::VideoEncoderFactory> video_encoders;  // required
  std::unique_ptr<webrtc::VideoDecoderFactory> video_decoders;  // required
  std::unique_ptr<webrtc::RtpTransportFactoryInterface> rtp_transport_factory;  // optional
};

// Thread ownership: the peer's worker thread is also its signaling thread;
// the library calls the observer there and renders remote video on its own
// threads. Everything the observer records is guarded by `mutex_`; the test
// thread only reads it through the accessors and waits below.
class LoopbackPeer {
 public:
  explicit LoopbackPeer(PeerSetup setup);
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  webrtc::PeerConnectionInterface& connection() const { return *connection_; }
  webrtc::PeerConnectionFactoryInterface& factory() const { return *factory_; }

  // Waits until `done` holds, re-checking whenever the observer records
  // something and at least every 20 ms. The wait ends after a generous safety
  // limit so that a broken library fails the test instead of hanging it.
  bool wait_until(const std::function<bool()>& done);

  bool connected() const;
  bool gathering_complete() const;
  int frames_rendered() const;  // frames of remote video tracks
  std::vector<std::string> messages() const;  // data-channel messages received

  rtc::scoped_refptr<const webrtc::RTCStatsReport> stats();

 private:
  class Observer;
  friend class Observer;
  void note(const std::function<void()>& change);

  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<Observer> observer_;
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> connection_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;      // guarded by mutex_
  bool gathered_ = false;       // guarded by mutex_
  int frames_rendered_ = 0;     // guarded by mutex_
  std::vector<std::string> messages_;  // guarded by mutex_
};

// Offer from `offerer`, answer from `answerer`. Each description is sent
// only once its side has gathered every candidate, and carries only the
// loopback ones. Returns the first error of the exchange.
webrtc::RTCError negotiate(LoopbackPeer& offerer, LoopbackPeer& answerer);

}  // namespace orv::webrtc_library_test
