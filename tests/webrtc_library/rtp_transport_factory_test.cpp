// The RTP transport factory given in the peer-connection dependencies makes
// every DTLS-SRTP transport, and what it makes really carries the session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pc/dtls_srtp_transport.h"
#include "test_peers.h"

namespace orv::webrtc_library_test {
namespace {

// Shared between the test and the transports, which run on the network thread.
struct TransportLog {
  // The counters are atomic because the test's wait conditions read them while the transports are
  // still adding to them. Each is read by itself, so two of them need not describe the same
  // moment.
  std::atomic<int> rtp_sent{0};
  std::atomic<int> rtp_refused{0};
  std::atomic<int> rtcp_sent{0};
  std::atomic<int> rtp_received{0};
  std::atomic<int> rtcp_received{0};
  // Counts notifications of the connected state, not transports, which is why the test asks for at
  // least 1 and not for an exact number.
  std::atomic<int> dtls_connected{0};
  // Read again for every outgoing RTP packet, so a test can flip it in mid-session and the next
  // packet obeys.
  std::atomic<bool> refuse_rtp{false};

  std::mutex mutex;
  // Gets one entry per CreateRtpTransport call, so comparing it with a one-element vector checks
  // both the name and that a single transport was made.
  std::vector<std::string> names;  // guarded by mutex
  bool separate_rtcp = false;      // guarded by mutex
  bool missing_rtp_dtls = false;   // guarded by mutex
};

// The library's DTLS-SRTP transport with a look at every packet: the shape of
// a packet filter.
class LoggingSrtp : public webrtc::DtlsSrtpTransport {
 public:
  // The transport holds its own reference to the log, so the log stays alive for late callbacks
  // whichever of test, factory and transport goes first.
  LoggingSrtp(bool rtcp_mux, const webrtc::FieldTrialsView& trials, std::shared_ptr<TransportLog> log)
      : webrtc::DtlsSrtpTransport(rtcp_mux, trials), log_(std::move(log)) {}

  // Returning false without calling the base class drops the packet here: the base call is what
  // protects it and passes it on towards the network.
  bool SendRtpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) override {
    // The flag is tested before anything is counted, so a packet adds to either rtp_refused or
    // rtp_sent and not to both.
    if (log_->refuse_rtp) {
      ++log_->rtp_refused;
      return false;
    }
    // Counted before the base class runs, so this includes packets that the base class then fails
    // to send.
    ++log_->rtp_sent;
    return webrtc::DtlsSrtpTransport::SendRtpPacket(packet, options, flags);
  }
  // RTCP ignores refuse_rtp, so control traffic keeps going while media is held back.
  bool SendRtcpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) override {
    ++log_->rtcp_sent;
    return webrtc::DtlsSrtpTransport::SendRtcpPacket(packet, options, flags);
  }

 protected:
  // This hook runs before the base class removes SRTP protection, so it counts what came in from
  // the network, including packets the base class may then drop. The count comes first and the
  // buffer is then moved on.
  void OnRtpPacketReceived(rtc::CopyOnWriteBuffer packet, int64_t packet_time_us) override {
    ++log_->rtp_received;
    webrtc::DtlsSrtpTransport::OnRtpPacketReceived(std::move(packet), packet_time_us);
  }
  void OnRtcpPacketReceived(rtc::CopyOnWriteBuffer packet, int64_t packet_time_us) override {
    ++log_->rtcp_received;
    webrtc::DtlsSrtpTransport::OnRtcpPacketReceived(std::move(packet), packet_time_us);
  }
  // The call to the base class is essential: it sets up the SRTP keys once DTLS is connected.
  // Without it, no media could be protected or unprotected.
  void OnDtlsState(cricket::DtlsTransportInternal* transport, webrtc::DtlsTransportState state) override {
    if (state == webrtc::DtlsTransportState::kConnected) ++log_->dtls_connected;
    webrtc::DtlsSrtpTransport::OnDtlsState(transport, state);
  }

 private:
  std::shared_ptr<TransportLog> log_;
};

// Notes the arguments of each request and hands back a LoggingSrtp that writes to the same log, so
// one log covers all transports of one peer.
class LoggingFactory : public webrtc::RtpTransportFactoryInterface {
 public:
  explicit LoggingFactory(std::shared_ptr<TransportLog> log) : log_(std::move(log)) {}
  std::unique_ptr<webrtc::DtlsSrtpTransport> CreateRtpTransport(absl::string_view name,
                                                                cricket::DtlsTransportInternal* rtp_dtls,
                                                                cricket::DtlsTransportInternal* rtcp_dtls,
                                                                const webrtc::FieldTrialsView& trials) override {
    {
      // The lock covers the notes alone and is released before the transport is built.
      std::lock_guard lock(log_->mutex);
      log_->names.emplace_back(name);
      // Both flags are sticky: once one request has set them, a later normal request cannot clear
      // them.
      log_->separate_rtcp = log_->separate_rtcp || rtcp_dtls != nullptr;
      log_->missing_rtp_dtls = log_->missing_rtp_dtls || rtp_dtls == nullptr;
    }
    // A null rtcp_dtls means RTP and RTCP share one DTLS transport, so rtcp_mux must be true
    // exactly then.
    return std::make_unique<LoggingSrtp>(rtcp_dtls == nullptr, trials, log_);
  }

 private:
  std::shared_ptr<TransportLog> log_;
};

// A factory that exists but yields no transport. This differs from a null factory pointer, with
// which the connection makes its own transports.
class NoTransportFactory : public webrtc::RtpTransportFactoryInterface {
 public:
  std::unique_ptr<webrtc::DtlsSrtpTransport> CreateRtpTransport(absl::string_view, cricket::DtlsTransportInternal*,
                                                                cricket::DtlsTransportInternal*,
                                                                const webrtc::FieldTrialsView&) override {
    return nullptr;
  }
};

// The result says whether the channel accepted the message, not whether it arrived; callers must
// wait for it on the other side.
bool send_text(webrtc::DataChannelInterface& channel, const std::string& text) {
  return channel.Send(webrtc::DataBuffer(text));
}

// Connects, then checks that video frames and a data-channel message arrive.
void expect_session_carries_media_and_data(TestPeers& peers) {
  // ASSERT macros return from the enclosing function, so this helper must stay void. A failure
  // here ends the helper, and the calling test still goes on to its next statement.
  ASSERT_TRUE(negotiate(*peers.sender, *peers.receiver).ok());
  ASSERT_TRUE(peers.sender->wait_until([&] { return peers.sender->connected(); }));
  // Frames go out about 40 ms apart, so five rendered frames need pushes spanning at least some
  // 160 ms.
  ASSERT_TRUE(peers.push_until([&] { return peers.receiver->frames_rendered() >= 5; }));
  // The channel opens separately from the media path, and a send before kOpen is refused, so this
  // wait has to come before send_text.
  ASSERT_TRUE(peers.sender->wait_until(
      [&] { return peers.channel->state() == webrtc::DataChannelInterface::kOpen; }));
  ASSERT_TRUE(send_text(*peers.channel, "over the factory's transport"));
  // Also guards the next line, since front() on an empty list is undefined.
  ASSERT_TRUE(peers.receiver->wait_until([&] { return !peers.receiver->messages().empty(); }));
  EXPECT_EQ(peers.receiver->messages().front(), "over the factory's transport");
}

TEST(RtpTransportFactory, MakesTheBundledTransportOfEachSideAndCarriesTheSession) {
  // One log per side, so that a count can be pinned to the sender or the receiver.
  auto sender_log = std::make_shared<TransportLog>();
  auto receiver_log = std::make_shared<TransportLog>();
  TestPeers peers(std::make_unique<LoggingFactory>(sender_log), std::make_unique<LoggingFactory>(receiver_log));
  expect_session_carries_media_and_data(peers);

  for (auto* log : {sender_log.get(), receiver_log.get()}) {
    // The peers are still alive and their transports may still call in, so the guarded fields are
    // read under the lock.
    std::lock_guard lock(log->mutex);
    // Max-bundle with RTCP multiplexing: one transport, named after the first
    // media section, without a separate RTCP DTLS transport.
    EXPECT_EQ(log->names, std::vector<std::string>{"0"});
    EXPECT_FALSE(log->separate_rtcp);
    EXPECT_FALSE(log->missing_rtp_dtls);
    EXPECT_GE(log->dtls_connected.load(), 1);
  }
  // Video went out through the sender's transport and in through the
  // receiver's; RTCP flowed both ways through them.
  EXPECT_GT(sender_log->rtp_sent.load(), 0);
  EXPECT_GT(receiver_log->rtp_received.load(), 0);
  EXPECT_GT(sender_log->rtcp_received.load(), 0);
  EXPECT_GT(receiver_log->rtcp_sent.load(), 0);
}

TEST(RtpTransportFactory, TransportItMadeDecidesWhichRtpLeaves) {
  auto sender_log = std::make_shared<TransportLog>();
  auto receiver_log = std::make_shared<TransportLog>();
  TestPeers peers(std::make_unique<LoggingFactory>(sender_log), std::make_unique<LoggingFactory>(receiver_log));
  // Set before negotiation, so even the first RTP packet is refused. Setting it later could let
  // some through and break the zero checks below.
  sender_log->refuse_rtp = true;
  ASSERT_TRUE(negotiate(*peers.sender, *peers.receiver).ok());
  ASSERT_TRUE(peers.sender->wait_until([&] { return peers.sender->connected(); }));
  // Media is encoded and handed to the transport, which refuses it all: no
  // RTP can reach the receiver by any other path.
  ASSERT_TRUE(peers.push_until([&] { return sender_log->rtp_refused.load() >= 30; }));
  EXPECT_EQ(receiver_log->rtp_received.load(), 0);
  EXPECT_EQ(peers.receiver->frames_rendered(), 0);
  EXPECT_GT(peers.codecs->encoded.load(), 0);

  // Only the flag changes. The connection and its keys stay as they are, so RTP resumes without
  // another negotiation.
  sender_log->refuse_rtp = false;
  // This carries on the schedule of the earlier push_until call, because the peers keep the
  // capture times already pushed.
  EXPECT_TRUE(peers.push_until([&] { return peers.receiver->frames_rendered() >= 3; }));
  EXPECT_GT(receiver_log->rtp_received.load(), 0);
}

TEST(RtpTransportFactory, WithoutAFactoryTheConnectionMakesItsOwnTransports) {
  // With no factory on either side there is no log to check, so the session working end to end is
  // the whole proof.
  TestPeers peers(nullptr, nullptr);
  expect_session_carries_media_and_data(peers);
}

TEST(RtpTransportFactory, AFactoryThatMakesNoTransportFailsTheDescription) {
  // One failing side is enough: the sender's factory yields nothing, while the receiver makes its
  // own transports.
  TestPeers peers(std::make_unique<NoTransportFactory>(), nullptr);
  auto error = negotiate(*peers.sender, *peers.receiver);
  EXPECT_FALSE(error.ok());
  // Looking for the factory in the message ties the failure to the missing transport, so an
  // unrelated negotiation error does not pass the test.
  EXPECT_NE(std::string(error.message()).find("RTP transport factory"), std::string::npos) << error.message();
  EXPECT_FALSE(peers.sender->connected());
}

}  // namespace
}  // namespace orv::webrtc_library_test
