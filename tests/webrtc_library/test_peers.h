// A sending and a receiving peer for the library tests: the sender has one
// send-only video track fed by the test and one data channel; both use the
// replaying H.264 codecs.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "loopback_peer.h"
#include "replay_h264.h"

namespace orv::webrtc_library_test {

struct TestPeers {
  // Each factory may be null: that peer then makes its own transports.
  // Without `receiver_encodes` the receiver's encoder factory lists no format
  // (it can only decode, as the engine's Player).
  TestPeers(std::unique_ptr<webrtc::RtpTransportFactoryInterface> sender_transports,
            std::unique_ptr<webrtc::RtpTransportFactoryInterface> receiver_transports,
            bool receiver_encodes = true);

  std::shared_ptr<CodecCounters> codecs = std::make_shared<CodecCounters>();
  rtc::scoped_refptr<PushedSource> source = rtc::make_ref_counted<PushedSource>();
  std::unique_ptr<LoopbackPeer> sender;
  std::unique_ptr<LoopbackPeer> receiver;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video;
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel;

  // Pushes frames 40 ms apart in capture time until `done` holds or the
  // receiver's safety limit is reached. Answers `done`.
  bool push_until(const std::function<bool()>& done);
  // Pushes one more frame with the capture time of the previous one.
  void push_repeated();
  std::vector<int64_t> pushed_us;  // capture times pushed, test thread only
};

}  // namespace orv::webrtc_library_test
