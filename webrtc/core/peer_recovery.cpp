// Media recovery: a bound session survives one loss of connectivity. Media
// pauses, the Player restarts ICE, both sides say "recovery_ready" once ICE
// and the required streams are back, and media resumes in the next epoch.
// The record decides; the steps below carry its decisions out.
#include "failure.h"
#include "peer.h"
#include "stream_rules.h"

namespace orv::internet::webrtc {

void Peer::connectivity_lost(bool failed) {
  if (!recovery_) return;
  apply(recovery_->connectivity_lost(Clock::now(), native_allowed_quietly(), failed));
}

void Peer::recovery_message(const std::string& op, std::uint32_t epoch) {
  // The other side paused for the next epoch: decided like a disconnection.
  if (op == "pause_media" && epoch == decoder_bridge_->epoch() + 1) {
    connectivity_lost(/*failed=*/false);
    if (closed_.load()) return;
  }
  if (epoch != decoder_bridge_->epoch()) refuse("RTC_MEDIA_EPOCH");
  if (op == "recovery_ready") peer_recovery_ready_ = true;
  maybe_recovered();
}

void Peer::recovery_tick() {
  if (!recovery_ || draining_) return;
  const bool may_restart = !local_pending_ && !remote_pending_ && !exchange_open_ && connection_ != nullptr &&
                           connection_->signaling_state() == ::webrtc::PeerConnectionInterface::kStable;
  apply(recovery_->tick(Clock::now(), native_allowed_quietly(), may_restart));
}

void Peer::maybe_recovered() {
  if (closed_.load() || cancel_requested() || !recovery_ || !recovery_->recovering() || !ice_connected_.load() ||
      !required_channels_ready()) {
    return;
  }
  if (!recovery_ready_sent_) {
    bootstrap_message({{"op", "recovery_ready"}, {"media_epoch", decoder_bridge_->epoch()}});
    recovery_ready_sent_ = true;
  }
  if (peer_recovery_ready_) apply(recovery_->complete(Clock::now(), native_allowed_quietly()));
}

void Peer::apply(unsigned steps) {
  namespace step = recovery_step;
  if (steps == 0) return;
  // After the host's cancel every permission test fails: that is the cancel,
  // not a recovery that lost its permission.
  if (cancel_requested()) {
    finish("LOCAL_CANCELLED");
    return;
  }
  const bool ended = (steps & step::recovery_ended) != 0;
  if (ended && native_.load() && !native_allowed_quietly()) {
    drain_native();
    return;
  }
  if (steps & step::pause_media) pause_media(/*announce=*/!ended);
  if (steps & step::release_input) release_input_streams();
  if (ended) {
    finish("RTC_RECOVERY_ENDED");
    return;
  }
  if (steps & step::reconnect) {
    emit({{"event", "reconnecting"}});
    offer(/*restart=*/true);
  }
  if (steps & step::resume_media) resume_media((steps & step::capture_required) != 0);
}

// Both bridges and the fence move to the next epoch: nothing of the old epoch
// is encoded, sent, let in or decoded from here on.
void Peer::pause_media(bool announce) {
  effects_ = false;
  decoder_bridge_->pause();
  encoder_bridge_->pause();
  fence_->begin(decoder_bridge_->epoch());
  pending_boundary_.reset();
  peer_recovery_ready_ = false;
  recovery_ready_sent_ = false;
  if (!announce) return;
  emit({{"event", "recovering"}});
  bootstrap_message({{"op", "pause_media"}, {"media_epoch", decoder_bridge_->epoch()}});
}

void Peer::release_input_streams() {
  emit({{"event", "input_released"}});
  for (const auto& [id, channel] : channels_) {
    const auto& kind = channel->kind();
    if (channel->closed || !channel->open.load() || (!input_packet_channel(kind) && kind != "extension")) continue;
    channel->closed = true;
    channel->closing = true;
    channel->open = false;
    channel->discard(buffered_total_);
    channel->data_channel().Close();
    emit({{"event", "stream_closed"}, {"id", id}, {"kind", kind}});
  }
}

void Peer::resume_media(bool capture_required) {
  if (!continuous_.load()) {
    // The connectivity was lost before media first became ready: the recovery
    // ends in that first readiness, whose step checks the negotiated media and
    // makes the session continuous (now, or once its conditions hold).
    emit_recovered(capture_required);
    media_ready();
    return;
  }
  fence_codecs();
  if (config_.is_host()) apply_sending_policy();
  activate_media();
  emit_recovered(capture_required);
}

void Peer::emit_recovered(bool capture_required) {
  emit({{"event", "recovered"}, {"capture_required", capture_required}, {"media_epoch", decoder_bridge_->epoch()}});
}

}  // namespace orv::internet::webrtc
