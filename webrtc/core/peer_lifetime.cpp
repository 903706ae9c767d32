// The session tick, finishing, cancelling and shutting down.
#include "peer.h"

namespace orv::internet::webrtc {

namespace {
constexpr std::chrono::milliseconds tick_period{10};
}  // namespace

void Peer::tick() {
  if (closed_.load()) return;
  if (expired()) {
    finish("PILOT_EXPIRED");
    return;
  }
  if (native_.load() && !native_allowed_quietly()) drain_native();
  if (draining_ && Clock::now() >= drain_deadline_) {
    finish("NATIVE_PERMISSION_ENDED");
    return;
  }
  recovery_tick();
  if (closed_.load()) return;
  tick_streams();
  maybe_recovered();
  request_stats();
  schedule_tick();
}

void Peer::schedule_tick() {
  post_unbudgeted(
      [](Peer& peer) {
        try {
          peer.tick();
        } catch (...) {
          peer.finish("RTC_COORDINATOR_FAILED");
        }
      },
      tick_period);
}

void Peer::finish(const std::string& reason) {
  effects_ = false;
  native_ = false;
  if (closed_.exchange(true)) return;  // only the first reason counts
  if (recovery_) recovery_->end();
  try {
    emit({{"event", "closed"}, {"reason", reason}});
  } catch (...) {
    // The peer is closed already; an error in the event does not cancel again.
  }
  disable_local_tracks();
  close_all_streams(/*unobserve=*/false);
  if (connection_ != nullptr) connection_->Close();
}

void Peer::cancel() {
  // Marked before the permission flags are cleared, so a step on the peer
  // thread that finds them cleared also finds the cancel. One cancel task per
  // peer: repeated calls add nothing to the queue.
  const bool first = !closed_.load() && !cancel_posted_.exchange(true);
  effects_ = false;
  native_ = false;
  if (!first) return;
  post_unbudgeted([](Peer& peer) { peer.finish("LOCAL_CANCELLED"); }, std::chrono::milliseconds(0));
}

bool Peer::on_own_thread() const {
  return HostCallScope::inside(host_handle()) ||
         (peer_thread_ != nullptr && peer_thread_->IsCurrent()) ||
         (network_thread_ != nullptr && network_thread_->IsCurrent());
}

void Peer::shutdown() {
  released_ = true;
  effects_ = false;
  native_ = false;
  {
    std::lock_guard lock(shutdown_mutex_);
    closed_ = true;  // no "closed" event: the host asked for this
  }
  // No host call of this peer starts from now on, and those already running
  // on other threads return before this does (the calls this thread is inside
  // of cannot, and are not waited for). No engine lock is held here.
  gate_->close();
  gate_->wait_until_idle(HostCallScope::admitted_here(*gate_));
  // The peer's own threads cannot wait for themselves: there the call only
  // closes the peer (the C boundary hands such shutdowns to another thread).
  if (on_own_thread()) return;
  if (peer_thread_ == nullptr || !peer_thread_running_.load()) {
    if (network_thread_ != nullptr) network_thread_->Stop();
    return;
  }
  peer_thread_->BlockingCall([this] { teardown(); });
  {
    std::lock_guard lock(post_mutex_);
    threads_stopping_ = true;
  }
  peer_thread_->Stop();
  peer_thread_running_ = false;
  network_thread_->Stop();
  peer_thread_.reset();
  network_thread_.reset();
}

// Peer thread: the Host's tracks carry nothing more.
void Peer::disable_local_tracks() {
  if (video_track_ != nullptr) video_track_->set_enabled(false);
  if (audio_track_ != nullptr) audio_track_->set_enabled(false);
}

// Peer thread: release every library object, the connection before its factory.
void Peer::teardown() {
  // The sink first: once removed, no rendering call is running or will start.
  if (remote_video_track_ != nullptr) remote_video_track_->RemoveSink(this);
  remote_video_track_ = nullptr;
  rtc::scoped_refptr<PcmAudio> device;
  {
    std::lock_guard lock(media_input_mutex_);
    video_source_ = nullptr;
    device = std::move(audio_device_);
  }
  disable_local_tracks();
  if (connection_ != nullptr) connection_->Close();
  close_all_streams(/*unobserve=*/true);
  video_transceiver_ = nullptr;
  audio_transceiver_ = nullptr;
  video_track_ = nullptr;
  audio_track_ = nullptr;
  connection_ = nullptr;
  factory_ = nullptr;
  if (device != nullptr) device->Terminate();
}

}  // namespace orv::internet::webrtc
