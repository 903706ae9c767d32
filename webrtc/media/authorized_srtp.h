// The peer's own DTLS-SRTP transport: the library's, refusing all traffic
// while the peer is not permitted and letting RTP through only when the media
// fence admits it. RTCP is only permission-checked.
//
// It also keeps the data channels' packets away from the congestion
// controller: the library tells the media channels of every packet sent on
// the transport, the stream packets sharing it included, and each notice
// costs a task on the send controller's queue (twice, once per media channel)
// although a packet without a transport sequence number and outside the
// allocation changes nothing there. Only the notices that count go on.
//
// Threads: every override runs on the library's network thread. The
// transports hold no media state of their own; it is all the fence's.
#pragma once

#include <cstdint>
#include <memory>

#include "api/rtp_transport_factory_interface.h"
#include "media/media_fence.h"
#include "media/media_permissions.h"
#include "pc/dtls_srtp_transport.h"

namespace orv::internet::webrtc {

class AuthorizedSrtp : public ::webrtc::DtlsSrtpTransport {
 public:
  // RTCP is multiplexed exactly when `rtcp_mux_enabled`; `field_trials`
  // outlives the transport.
  AuthorizedSrtp(bool rtcp_mux_enabled, const ::webrtc::FieldTrialsView& field_trials,
                 std::weak_ptr<MediaPermissions> permissions, std::shared_ptr<MediaFence> fence);

  // A refused packet is dropped and reported as not sent.
  bool SendRtpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) override;
  bool SendRtcpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) override;

 protected:
  // A refused packet is dropped silently.
  void OnRtpPacketReceived(rtc::CopyOnWriteBuffer packet, int64_t packet_time_us) override;
  void OnRtcpPacketReceived(rtc::CopyOnWriteBuffer packet, int64_t packet_time_us) override;
  // The library's handling, then the peer is told (it checks on its thread).
  void OnDtlsState(cricket::DtlsTransportInternal* dtls_transport, ::webrtc::DtlsTransportState state) override;

 private:
  // Puts `sent_packet` between the packet transports and SignalSentPacket.
  void filter_sent_packets();
  void sent_packet(rtc::PacketTransportInternal* transport, const rtc::SentPacket& packet);

  // Permission (and for RTP the fence) for one packet; never throws.
  bool allowed(const rtc::CopyOnWriteBuffer& packet, bool rtp, bool outbound) const;

  const std::weak_ptr<MediaPermissions> permissions_;
  const std::shared_ptr<MediaFence> fence_;
};

// Placed into the peer-connection dependencies: makes every DTLS-SRTP
// transport of the connection an AuthorizedSrtp.
class AuthorizedTransportFactory : public ::webrtc::RtpTransportFactoryInterface {
 public:
  AuthorizedTransportFactory(std::weak_ptr<MediaPermissions> permissions, std::shared_ptr<MediaFence> fence);

  // Network thread; null (the transport is not made) only when out of memory.
  std::unique_ptr<::webrtc::DtlsSrtpTransport> CreateRtpTransport(
      absl::string_view transport_name, cricket::DtlsTransportInternal* rtp_dtls_transport,
      cricket::DtlsTransportInternal* rtcp_dtls_transport, const ::webrtc::FieldTrialsView& field_trials) override;

 private:
  const std::weak_ptr<MediaPermissions> permissions_;
  const std::shared_ptr<MediaFence> fence_;
};

}  // namespace orv::internet::webrtc
