/*
 * Builds two peers that replay the same canned H.264, and feeds video into the sending one. The
 * constructor leaves the sender with a track and a data channel but negotiates nothing; a test
 * does that next and then calls push_until. That call runs inside the receiver's wait loop, so one
 * loop both checks the condition and supplies the frames. The list of pushed capture times sets
 * the pace and carries over from call to call.
 */
#include "test_peers.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "rtc_base/time_utils.h"

namespace orv::webrtc_library_test {
namespace {

// An encoder factory without any format.
class NoEncoderFactory : public webrtc::VideoEncoderFactory {
 public:
  // With an empty list the peer has no video format it could send, while its decoder factory still
  // lets it receive.
  std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override { return {}; }
  std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat&) override { return nullptr; }
};

}  // namespace

TestPeers::TestPeers(std::unique_ptr<webrtc::RtpTransportFactoryInterface> sender_transports,
                     std::unique_ptr<webrtc::RtpTransportFactoryInterface> receiver_transports,
                     bool receiver_encodes) {
  auto canned = load_canned_h264(ORV_CANNED_H264_DIR);
  // Both peers get the same counters object, so its totals cover the codecs of both sides.
  sender = std::make_unique<LoopbackPeer>(PeerSetup{std::make_unique<ReplayEncoderFactory>(canned, codecs),
                                                    std::make_unique<NativeDecoderFactory>(codecs),
                                                    std::move(sender_transports)});
  std::unique_ptr<webrtc::VideoEncoderFactory> receiver_encoders;
  if (receiver_encodes)
    receiver_encoders = std::make_unique<ReplayEncoderFactory>(canned, codecs);
  else
    receiver_encoders = std::make_unique<NoEncoderFactory>();
  receiver = std::make_unique<LoopbackPeer>(PeerSetup{std::move(receiver_encoders),
                                                      std::make_unique<NativeDecoderFactory>(codecs),
                                                      std::move(receiver_transports)});
  auto track = sender->factory().CreateVideoTrack("video", source.get());
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kSendOnly;
  auto transceiver = sender->connection().AddTransceiver(track, init);
  // A constructor has no return value for an error, so a failed setup step is thrown and ends the
  // test that builds the peers.
  if (!transceiver.ok()) throw std::runtime_error(transceiver.error().message());
  video = transceiver.value()->sender();
  webrtc::DataChannelInit channel_init;
  // Created before any negotiation, so the first offer already includes the data channel section.
  auto created = sender->connection().CreateDataChannelOrError("probe", &channel_init);
  if (!created.ok()) throw std::runtime_error(created.error().message());
  channel = created.MoveValue();
}

bool TestPeers::push_until(const std::function<bool()>& done) {
  // Frames are paced in real time so that every capture time is later than
  // the previous one and none lies in the future.
  return receiver->wait_until([&] {
    // Checked before pushing, so a condition that already holds adds no frame.
    if (done()) return true;
    int64_t now = rtc::TimeMicros();
    // Both times are cut to whole milliseconds before comparing. After a push at 1000900 us (1000
    // ms) the next is due at 1040000 us (1040 ms), though only 39100 us have passed. A late poll
    // pushes one frame and counts on from there, without a burst to catch up.
    if (pushed_us.empty() || now / 1000 >= pushed_us.back() / 1000 + 40) {
      source->push(now);
      pushed_us.push_back(now);
    }
    return false;
  });
}

void TestPeers::push_repeated() {
  if (pushed_us.empty()) throw std::logic_error("no frame pushed yet");
  source->push(pushed_us.back());
  // Recorded again so that the list keeps one entry per pushed frame. The last value is unchanged,
  // so the pace of push_until is too.
  pushed_us.push_back(pushed_us.back());
}

}  // namespace orv::webrtc_library_test
