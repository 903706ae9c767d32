// What transport-wide congestion-control feedback a sender gets back: a
// DTLS-SRTP transport (made through the RTP transport factory) that notes the
// transport-wide sequence number and SSRC of every RTP packet it sends and
// reads every transport feedback packet it receives (after SRTP), so a test
// or benchmark can tell which of its streams the other side reports to the
// sender's bandwidth estimator.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/rtp_transport_factory_interface.h"

namespace orv::webrtc_library_test {

// Per SSRC: packets sent with a transport-wide sequence number, and how many
// of them a feedback packet reported as received.
struct StreamFeedback {
  int payload_type = -1;  // of the last packet sent
  std::uint64_t sent = 0;
  std::uint64_t reported_received = 0;
};

struct FeedbackSnapshot {
  std::uint64_t feedback_packets = 0;  // transport feedback packets received
  std::uint64_t feedback_bytes = 0;    // their size (RTCP, after SRTP)
  std::uint64_t reported_received = 0;      // packets reported received, all streams
  std::uint64_t reported_not_received = 0;  // packets reported missing
  std::map<std::uint32_t, StreamFeedback> streams;  // by SSRC
};

// Shared between the transports (network thread) and the reader (any thread).
class FeedbackLog {
 public:
  // The negotiated id of the transport-wide sequence number extension (see
  // transport_sequence_extension_id); packets sent before it is set are not
  // noted.
  void set_extension_id(int id) { extension_id_.store(id); }
  FeedbackSnapshot snapshot() const;

  // Transport side (network thread).
  void on_rtp_sent(const std::uint8_t* data, std::size_t size);
  void on_rtcp_received(const std::uint8_t* data, std::size_t size);

 private:
  std::atomic<int> extension_id_{0};
  mutable std::mutex mutex_;
  FeedbackSnapshot counts_;                  // guarded by mutex_
  std::uint32_t ssrc_of_sequence_[65536]{};  // guarded by mutex_: last SSRC sent with each number
  bool sequence_used_[65536]{};              // guarded by mutex_
};

// The id of the transport-wide sequence number extension in an SDP text, 0 when absent.
int transport_sequence_extension_id(const std::string& sdp);

// Makes every DTLS-SRTP transport of a connection one that reports to `log`.
std::unique_ptr<webrtc::RtpTransportFactoryInterface> feedback_logging_transports(std::shared_ptr<FeedbackLog> log);

}  // namespace orv::webrtc_library_test
