/*
 * Matches the RTP packets a sender puts out with the transport feedback that comes back. The
 * transports hand each outgoing RTP packet and each incoming RTCP buffer to a shared log. Sending
 * stores which SSRC used a transport-wide sequence number; feedback looks that number up to credit
 * the right stream. The extension id must be taken from the SDP and set on the log first, since
 * sent packets are skipped until then. Readers take a snapshot at any time, under the same mutex
 * as the updates.
 */
#include "transport_feedback_log.h"

#include <regex>

#include "modules/rtp_rtcp/include/rtp_header_extension_map.h"
#include "modules/rtp_rtcp/source/rtcp_packet/common_header.h"
#include "modules/rtp_rtcp/source/rtcp_packet/transport_feedback.h"
#include "modules/rtp_rtcp/source/rtp_header_extensions.h"
#include "modules/rtp_rtcp/source/rtp_packet.h"
#include "pc/dtls_srtp_transport.h"

namespace orv::webrtc_library_test {
namespace {

// The library's DTLS-SRTP transport, reporting to the log: sent RTP before
// SRTP protects it, received RTCP after SRTP unprotected it (the library's
// own signal, which the channels listen to as well).
class FeedbackLoggingSrtp : public webrtc::DtlsSrtpTransport {
 public:
  FeedbackLoggingSrtp(bool rtcp_mux, const webrtc::FieldTrialsView& trials, std::shared_ptr<FeedbackLog> log)
      : webrtc::DtlsSrtpTransport(rtcp_mux, trials), log_(std::move(log)) {
    // Connected in the constructor, before the transport can receive anything, so no RTCP is
    // missed.
    SignalRtcpPacketReceived.connect(this, &FeedbackLoggingSrtp::on_rtcp);
  }

  bool SendRtpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) override {
    // Logged before the base class call, which protects the packet in the same buffer. Packets the
    // base class then fails to send are therefore counted as sent too.
    log_->on_rtp_sent(packet->cdata(), packet->size());
    return webrtc::DtlsSrtpTransport::SendRtpPacket(packet, options, flags);
  }

 private:
  void on_rtcp(rtc::CopyOnWriteBuffer* packet, int64_t) { log_->on_rtcp_received(packet->cdata(), packet->size()); }

  const std::shared_ptr<FeedbackLog> log_;
};

class FeedbackLoggingFactory : public webrtc::RtpTransportFactoryInterface {
 public:
  explicit FeedbackLoggingFactory(std::shared_ptr<FeedbackLog> log) : log_(std::move(log)) {}
  std::unique_ptr<webrtc::DtlsSrtpTransport> CreateRtpTransport(absl::string_view, cricket::DtlsTransportInternal*,
                                                                cricket::DtlsTransportInternal* rtcp_dtls,
                                                                const webrtc::FieldTrialsView& trials) override {
    // No separate RTCP transport means that RTCP is multiplexed with RTP.
    return std::make_unique<FeedbackLoggingSrtp>(rtcp_dtls == nullptr, trials, log_);
  }

 private:
  const std::shared_ptr<FeedbackLog> log_;
};

}  // namespace

FeedbackSnapshot FeedbackLog::snapshot() const {
  // The whole structure is copied under the lock, so its totals and per-stream counts belong
  // together.
  std::lock_guard lock(mutex_);
  return counts_;
}

void FeedbackLog::on_rtp_sent(const std::uint8_t* data, std::size_t size) {
  // Loaded once, so that one packet is judged by one id. Zero stands for not set, as it is not a
  // valid extension id.
  const int id = extension_id_.load();
  if (id == 0) return;
  webrtc::RtpHeaderExtensionMap extensions;
  extensions.Register<webrtc::TransportSequenceNumber>(id);
  webrtc::RtpPacket packet(&extensions);
  std::uint16_t sequence = 0;
  // Packets that do not parse or lack the extension leave no trace in the counts. Parsing is done
  // before the lock is taken, which keeps the locked part short.
  if (!packet.Parse(data, size) || !packet.GetExtension<webrtc::TransportSequenceNumber>(&sequence)) return;
  std::lock_guard lock(mutex_);
  auto& stream = counts_.streams[packet.Ssrc()];
  ++stream.sent;
  stream.payload_type = packet.PayloadType();
  // The number has 16 bits, so after 65535 comes 0 again and the slot takes the newer packet's
  // SSRC. Feedback is credited to the latest user of a number.
  ssrc_of_sequence_[sequence] = packet.Ssrc();
  sequence_used_[sequence] = true;
}

void FeedbackLog::on_rtcp_received(const std::uint8_t* data, std::size_t size) {
  webrtc::rtcp::CommonHeader header;
  // One buffer can hold several RTCP packets back to back. If the first is 32 bytes long,
  // NextPacket points to data + 32, also after a continue, because the header was parsed by then.
  for (const std::uint8_t* next = data; next < data + size; next = header.NextPacket()) {
    // Without a valid header the length is unknown and the next packet cannot be found, so the
    // rest is dropped. Feedback counted earlier in the buffer stays counted.
    if (!header.Parse(next, data + size - next)) return;
    // Both checks are needed: other feedback, such as NACK, shares the packet type and differs in
    // the format field.
    if (header.type() != webrtc::rtcp::Rtpfb::kPacketType ||
        header.fmt() != webrtc::rtcp::TransportFeedback::kFeedbackMessageType) {
      continue;
    }
    webrtc::rtcp::TransportFeedback feedback;
    if (!feedback.Parse(header)) continue;
    std::lock_guard lock(mutex_);
    ++counts_.feedback_packets;
    counts_.feedback_bytes += header.packet_size();
    const auto& received = feedback.GetReceivedPackets();
    counts_.reported_received += received.size();
    // The status count covers received and missing packets alike: 10 statuses with 7 received add
    // 3 here.
    counts_.reported_not_received += feedback.GetPacketStatusCount() - received.size();
    for (const auto& packet : received) {
      // Numbers that were not noted, such as those sent before the id was set, count in the totals
      // above but in no stream. The streams can therefore add up to less than the total.
      if (sequence_used_[packet.sequence_number()]) {
        ++counts_.streams[ssrc_of_sequence_[packet.sequence_number()]].reported_received;
      }
    }
  }
}

int transport_sequence_extension_id(const std::string& sdp) {
  // Takes the first matching line, so a text with several media sections yields the id of the
  // first that has the extension. A line starting with a=extmap:3 and followed by this URI gives
  // 3.
  static const std::regex line(R"(a=extmap:(\d+) http://www\.ietf\.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01)");
  std::smatch match;
  return std::regex_search(sdp, match, line) ? std::stoi(match[1]) : 0;
}

std::unique_ptr<webrtc::RtpTransportFactoryInterface> feedback_logging_transports(std::shared_ptr<FeedbackLog> log) {
  // The factory and its transports share the log with the caller, who keeps a reference to set the
  // id and read snapshots.
  return std::make_unique<FeedbackLoggingFactory>(std::move(log));
}

}  // namespace orv::webrtc_library_test
