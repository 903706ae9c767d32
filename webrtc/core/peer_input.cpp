// The input path: sending input packets, checking received ones, retiring
// input and draining the native side when the host's permission ends.
#include "failure.h"
#include "peer.h"
#include "stream_rules.h"

namespace orv::internet::webrtc {

namespace {
constexpr unsigned max_input_packet = 1200;
}  // namespace

// Returns -1 when the session or its permission rules the packet out, 0 when no input stream is
// usable yet or any more, and otherwise what write returns. A packet of 1200 bytes passes, one of
// 1201 does not.
int Peer::input(const void* packet, unsigned len) {
  if (closed_.load() || !native_.load() || expired()) return -1;
  if (len > max_input_packet || !permitted()) return -1;
  std::string id;
  {
    std::lock_guard lock(streams_mutex_);
    for (const auto& [stream_id, channel] : streams_) {
      if (channel->kind() == "input" && channel->open.load() && !channel->closing.load() &&
          !channel->close_requested.load()) {
        // The id is copied so that write runs after streams_mutex_ has been released.
        id = stream_id;
        break;
      }
    }
  }
  if (id.empty()) return 0;
  return write(id, packet, len);
}

void Peer::input_packet(const Channel& channel, const Channel::Bytes& bytes) {
  if (callbacks_.on_input != nullptr && input_packet_valid(channel.kind(), config_.is_host(), bytes.data(), bytes.size())) {
    const HostCallScope scope(host_handle(), *gate_);
    // A call that is not admitted, as after shutdown closes the gate, drops the packet but does
    // not retire input; only a missing callback or an invalid packet does.
    if (scope.admitted()) callbacks_.on_input(callbacks_.user, bytes.data(), static_cast<unsigned>(bytes.size()));
    return;
  }
  retire_input();
}

void Peer::retire_input() {
  // The exchange makes retirement happen once, however many bad packets follow.
  if (input_retired_.exchange(true)) return;
  std::vector<std::string> media_control;
  for (const auto& [id, channel] : channels_) {
    if (channel->closed) continue;
    if (input_packet_channel(channel->kind())) {
      // Cleared before the data channel closes, so input() stops choosing this stream.
      channel->open = false;
      channel->data_channel().Close();
    } else if (channel->kind() == "media-control") {
      // Collected first and closed after the loop, so the walk over channels_ does not depend on
      // what close_stream does to it.
      media_control.push_back(id);
    }
  }
  for (const auto& id : media_control) close_stream(id);
}

void Peer::drain_native() {
  if (draining_) return;
  // The host's cancel clears the permission itself: no drain, the session ends.
  if (cancel_requested()) {
    finish("LOCAL_CANCELLED");
    return;
  }
  // Cleared before any event goes out, so input() already returns -1 when the host hears of the
  // release.
  effects_ = false;
  native_ = false;
  draining_ = true;
  // Draining does not end the session itself: tick() finishes it once this deadline has passed.
  drain_deadline_ = drain_limit();
  if (recovery_) recovery_->end();
  emit({{"event", "input_released"}});
  for (const auto& [id, channel] : channels_) {
    const auto& kind = channel->kind();
    if (channel->closed || kind == "control" || kind == "bootstrap") continue;
    channel->discard(buffered_total_);
    // Input channels stay open during the drain, as do control and bootstrap, which are skipped
    // above; the others close now.
    if (input_channel(kind)) continue;
    channel->closed = true;
    channel->closing = true;
    channel->open = false;
    channel->data_channel().Close();
    emit({{"event", "stream_closed"}, {"id", id}, {"kind", kind}});
  }
  emit({{"event", "media_ended"}, {"reason", "NATIVE_PERMISSION_ENDED"}});
}

}  // namespace orv::internet::webrtc
