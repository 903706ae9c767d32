// A receiver that only decodes learns the round-trip time, so that it asks
// again for a lost packet whose retransmission was lost too after that round
// trip, not after the library's 100 ms default; and it does not spend all its
// requests within a few round trips, which a queue building up on the path
// would outlast. The sender's transport drops one video packet and every
// retransmission of it, and notes when it is asked to resend it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "modules/rtp_rtcp/source/rtp_packet.h"
#include "pc/dtls_srtp_transport.h"
#include "rtc_base/time_utils.h"
#include "test_peers.h"

namespace orv::webrtc_library_test {
namespace {

// Shared between the sender's transport (network thread) and the test.
class LostPacket {
 public:
  void set_streams(std::uint32_t media, std::uint32_t rtx) {
    std::lock_guard lock(mutex_);
    media_ = media;
    rtx_ = rtx;
  }
  // The next video packet sent is lost, and every retransmission of it.
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  std::vector<std::int64_t> retransmissions_us() const {
    std::lock_guard lock(mutex_);
    return retransmitted_us_;
  }

  // Whether the packet (plain RTP, before SRTP) goes out.
  bool passes(const std::uint8_t* data, std::size_t size) {
    webrtc::RtpPacket packet;
    if (!packet.Parse(data, size)) return true;
    std::lock_guard lock(mutex_);
    if (media_ && packet.Ssrc() == *media_ && packet.payload_size() > 0 && armed_ && !target_) {
      target_ = packet.SequenceNumber();
      return false;
    }
    if (rtx_ && target_ && packet.Ssrc() == *rtx_ && packet.payload_size() >= 2) {
      const auto payload = packet.payload();
      const auto original = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
      if (original != *target_) return true;
      retransmitted_us_.push_back(rtc::TimeMicros());
      return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> media_, rtx_;    // guarded by mutex_
  bool armed_ = false;                          // guarded by mutex_
  std::optional<std::uint16_t> target_;         // guarded by mutex_
  std::vector<std::int64_t> retransmitted_us_;  // guarded by mutex_
};

class LosingSrtp : public webrtc::DtlsSrtpTransport {
 public:
  LosingSrtp(bool rtcp_mux, const webrtc::FieldTrialsView& trials, std::shared_ptr<LostPacket> lost)
      : webrtc::DtlsSrtpTransport(rtcp_mux, trials), lost_(std::move(lost)) {}

  bool SendRtpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) override {
    if (!lost_->passes(packet->cdata(), packet->size())) return true;  // lost on the way
    return webrtc::DtlsSrtpTransport::SendRtpPacket(packet, options, flags);
  }

 private:
  const std::shared_ptr<LostPacket> lost_;
};

class LosingTransports : public webrtc::RtpTransportFactoryInterface {
 public:
  explicit LosingTransports(std::shared_ptr<LostPacket> lost) : lost_(std::move(lost)) {}
  std::unique_ptr<webrtc::DtlsSrtpTransport> CreateRtpTransport(absl::string_view, cricket::DtlsTransportInternal*,
                                                                cricket::DtlsTransportInternal* rtcp_dtls,
                                                                const webrtc::FieldTrialsView& trials) override {
    return std::make_unique<LosingSrtp>(rtcp_dtls == nullptr, trials, lost_);
  }

 private:
  const std::shared_ptr<LostPacket> lost_;
};

TEST(ReceiveOnlyRoundTrip, ALostRetransmissionIsAskedForAgainAfterTheMeasuredRoundTrip) {
  auto lost = std::make_shared<LostPacket>();
  TestPeers peers(std::make_unique<LosingTransports>(lost), nullptr, /*receiver_encodes=*/false);
  ASSERT_TRUE(negotiate(*peers.sender, *peers.receiver).ok());
  std::string offer;
  peers.sender->connection().local_description()->ToString(&offer);
  std::smatch fid;
  ASSERT_TRUE(std::regex_search(offer, fid, std::regex(R"(a=ssrc-group:FID (\d+) (\d+))")))
      << "the sender offers no retransmission stream";
  lost->set_streams(static_cast<std::uint32_t>(std::stoul(fid[1])), static_cast<std::uint32_t>(std::stoul(fid[2])));
  ASSERT_TRUE(peers.sender->wait_until([&] { return peers.sender->connected(); }));

  // Three seconds of video: the round trip is measured and reported to the
  // receiver's NACK module (once a second).
  ASSERT_TRUE(peers.push_until([&] { return peers.pushed_us.size() >= 75; }));
  ASSERT_GE(peers.receiver->frames_rendered(), 25) << "the video did not arrive";
  lost->arm();
  // Until the receiver has asked for the lost packet for a second.
  ASSERT_TRUE(peers.push_until([&] {
    const auto resent = lost->retransmissions_us();
    return !resent.empty() && rtc::TimeMicros() - resent.front() >= 1'000'000;
  })) << "the lost packet was never retransmitted";

  // Over loopback the round trip is about a millisecond, so the receiver asks
  // again on each pass of its NACK module (every 20 ms): five requests by
  // 80 ms, of which the sender may skip one that came within its own round
  // trip of the previous retransmission (assuming 100 ms the receiver makes
  // two by 150 ms). Its later requests (of ten at most) are at least 100 ms
  // apart, so the last comes some 500 ms after the first, not at 200 ms.
  const auto resent = lost->retransmissions_us();
  const auto within = std::count_if(resent.begin(), resent.end(),
                                    [&](std::int64_t at) { return at - resent.front() <= 150'000; });
  std::string after_ms;
  for (const auto at : resent) after_ms += " " + std::to_string((at - resent.front()) / 1000);
  EXPECT_GE(within, 4) << "retransmissions at (ms after the first):" << after_ms;
  EXPECT_GE(resent.back() - resent.front(), 400'000) << "retransmissions at (ms after the first):" << after_ms;
}

}  // namespace
}  // namespace orv::webrtc_library_test
