#include "media/authorized_srtp.h"

#include <utility>

namespace orv::internet::webrtc {

AuthorizedSrtp::AuthorizedSrtp(bool rtcp_mux_enabled, const ::webrtc::FieldTrialsView& field_trials,
                               std::weak_ptr<MediaPermissions> permissions, std::shared_ptr<MediaFence> fence)
    : ::webrtc::DtlsSrtpTransport(rtcp_mux_enabled, field_trials),
      permissions_(std::move(permissions)),
      fence_(std::move(fence)) {}

bool AuthorizedSrtp::allowed(const rtc::CopyOnWriteBuffer& packet, bool rtp, bool outbound) const {
  try {
    const auto permissions = permissions_.lock();
    if (!permissions) return false;  // the peer is gone
    if (!rtp) return permissions->native_allowed();
    return permissions->effects_allowed() && fence_ && fence_->packet(packet.cdata(), packet.size(), outbound);
  } catch (...) {
    return false;
  }
}

bool AuthorizedSrtp::SendRtpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) {
  if (packet == nullptr || !allowed(*packet, true, true)) return false;
  return ::webrtc::DtlsSrtpTransport::SendRtpPacket(packet, options, flags);
}

bool AuthorizedSrtp::SendRtcpPacket(rtc::CopyOnWriteBuffer* packet, const rtc::PacketOptions& options, int flags) {
  if (packet == nullptr || !allowed(*packet, false, true)) return false;
  return ::webrtc::DtlsSrtpTransport::SendRtcpPacket(packet, options, flags);
}

void AuthorizedSrtp::OnRtpPacketReceived(rtc::CopyOnWriteBuffer packet, int64_t packet_time_us) {
  if (!allowed(packet, true, false)) return;
  ::webrtc::DtlsSrtpTransport::OnRtpPacketReceived(std::move(packet), packet_time_us);
}

void AuthorizedSrtp::OnRtcpPacketReceived(rtc::CopyOnWriteBuffer packet, int64_t packet_time_us) {
  if (!allowed(packet, false, false)) return;
  ::webrtc::DtlsSrtpTransport::OnRtcpPacketReceived(std::move(packet), packet_time_us);
}

// The library connects its own handler whenever it sets a packet transport,
// which the DTLS state then follows (a new transport starts as new); until
// this runs, every notice goes on as before.
void AuthorizedSrtp::filter_sent_packets() {
  for (auto* transport : {rtp_packet_transport(), rtcp_packet_transport()}) {
    if (transport == nullptr) continue;
    transport->SignalSentPacket.disconnect(this);
    transport->SignalSentPacket.connect(this, &AuthorizedSrtp::sent_packet);
  }
}

// What the congestion controller reads of a sent packet: its transport
// sequence number, or its size when it is part of the allocation. The data
// channels' packets and the transport's own (ICE, DTLS) carry neither.
void AuthorizedSrtp::sent_packet(rtc::PacketTransportInternal*, const rtc::SentPacket& packet) {
  if (packet.packet_id == -1 && !packet.info.included_in_feedback && !packet.info.included_in_allocation) return;
  SignalSentPacket(packet);
}

void AuthorizedSrtp::OnDtlsState(cricket::DtlsTransportInternal* dtls_transport, ::webrtc::DtlsTransportState state) {
  ::webrtc::DtlsSrtpTransport::OnDtlsState(dtls_transport, state);
  filter_sent_packets();
  try {
    if (const auto permissions = permissions_.lock()) permissions->dtls_state_changed();
  } catch (...) {
  }
}

AuthorizedTransportFactory::AuthorizedTransportFactory(std::weak_ptr<MediaPermissions> permissions,
                                                       std::shared_ptr<MediaFence> fence)
    : permissions_(std::move(permissions)), fence_(std::move(fence)) {}

std::unique_ptr<::webrtc::DtlsSrtpTransport> AuthorizedTransportFactory::CreateRtpTransport(
    absl::string_view, cricket::DtlsTransportInternal*, cricket::DtlsTransportInternal* rtcp_dtls_transport,
    const ::webrtc::FieldTrialsView& field_trials) {
  // The library attaches the DTLS transports and its own state callback to
  // what is returned, exactly as for a transport it makes itself.
  try {
    return std::make_unique<AuthorizedSrtp>(rtcp_dtls_transport == nullptr, field_trials, permissions_, fence_);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orv::internet::webrtc
