// Construction, permission tests, posting, events and the synchronous answers.
#include "peer.h"

#include "failure.h"
#include "orv/internet/canonical.h"

namespace orv::internet::webrtc {
namespace {

// Asks the host for permission, queues work for the peer thread and delivers events to the host.
// Budgeted work passes through post, which charges it, and run, which refunds the charge and
// executes it; notify and the delayed tasks share the queue without a charge. An exception in
// posted or notified work ends the session through finish. Host calls from permitted and emit go
// through the gate, so closing it cuts them off.
bool callbacks_present(const orv_webrtc_callbacks& callbacks) {
  return callbacks.permitted != nullptr && callbacks.verify_binding != nullptr && callbacks.on_event != nullptr &&
         callbacks.on_stream_data != nullptr;
}

}  // namespace

// Members initialize in the order the class declares them, so config_ must stay ahead of deadline_
// and the bridges, and gate_ ahead of both bridges that take it.
Peer::Peer(nlohmann::json config, const orv_webrtc_callbacks& callbacks, const orv_webrtc_video_backend& encoder,
           const orv_webrtc_decoder_backend& decoder, std::uint64_t handle)
    : config_(std::move(config), callbacks_present(callbacks)),
      callbacks_(callbacks),
      encoder_backend_(encoder),
      decoder_backend_(decoder),
      handle_(handle),
      deadline_(Clock::now() + std::chrono::milliseconds(config_.remaining_ms())),
      gate_(std::make_shared<HostCallGate>()),
      encoder_bridge_(
          std::make_shared<EncoderBridge>(reinterpret_cast<void*>(handle), encoder, config_.media(), gate_)),
      decoder_bridge_(
          std::make_shared<DecoderBridge>(reinterpret_cast<void*>(handle), decoder, config_.media(), gate_)),
      fence_(std::make_shared<MediaFence>()) {}

Peer::~Peer() { shutdown(); }

// The deadline covers only the time up to media: once media_ready sets continuous_, a peer no
// longer expires.
bool Peer::expired() const { return !continuous_.load() && Clock::now() >= deadline_; }

bool Peer::permitted() {
  if (released_.load()) return false;
  try {
    if (HostExportScope::inside()) {
      // Asked on the host's own thread inside one of its calls: not counted
      // in the gate (destroy never waits for it), only refused once closed.
      if (gate_->closed()) return false;
      const HostCallScope scope(host_handle());
      const bool permits = callbacks_.permitted(callbacks_.user) == 1;
      return permits && !released_.load();
    }
    const HostCallScope scope(host_handle(), *gate_);
    if (!scope.admitted()) return false;
    const bool permits = callbacks_.permitted(callbacks_.user) == 1;
    // A host that destroyed the peer from inside the call has withdrawn it.
    return permits && !released_.load();
  } catch (...) {
    // A throw on the way to the answer counts as a refusal.
    return false;
  }
}

// The cheap tests come first, so the host is asked only while the peer is open, bound and in time.
bool Peer::native_allowed() { return !closed_.load() && native_.load() && !expired() && permitted(); }

bool Peer::effects_allowed() {
  return !closed_.load() && native_.load() && effects_.load() && !expired() && permitted();
}

bool Peer::post(std::uint64_t charged_bytes, Operation operation) {
  if (closed_.load()) return false;
  std::lock_guard lock(post_mutex_);
  // Both limits are inclusive: with 4194000 bytes pending a charge of 304 fits and 305 is refused,
  // and a 257th pending task is refused. A zero charge is bound by the task count alone.
  if (closed_.load() || threads_stopping_ || peer_thread_ == nullptr || pending_tasks_ >= max_pending_tasks ||
      (charged_bytes > 0 && pending_bytes_ + charged_bytes > max_pending_bytes)) {
    return false;
  }
  ++pending_tasks_;
  pending_bytes_ += charged_bytes;
  // Posted under the mutex so that shutdown, which sets threads_stopping_
  // under it, never frees the thread while a post is on its way in.
  peer_thread_->PostTask([weak = weak_from_this(), charged_bytes, operation = std::move(operation)]() mutable {
    // The weak reference keeps a queued task from prolonging the peer's life; if the peer is gone,
    // its counters are too.
    if (auto self = weak.lock()) self->run(charged_bytes, std::move(operation));
  });
  // True means queued, not done: run still drops the operation if the peer closes first.
  return true;
}

void Peer::run(std::uint64_t charged_bytes, Operation operation) {
  {
    // The charge is returned before the operation runs, and also for a closed peer, so the
    // operation can post follow-up work into the freed slot.
    std::lock_guard lock(post_mutex_);
    --pending_tasks_;
    pending_bytes_ -= charged_bytes;
  }
  if (closed_.load()) return;
  try {
    std::move(operation)(*this);
  } catch (...) {
    finish("RTC_OPERATION_FAILED");
  }
}

// Leaves the closed_ test and the catching of exceptions to the operation; notify wraps both
// around its own.
bool Peer::post_unbudgeted(Operation operation, std::chrono::milliseconds delay) {
  std::lock_guard lock(post_mutex_);
  if (threads_stopping_ || peer_thread_ == nullptr) return false;
  auto task = [weak = weak_from_this(), operation = std::move(operation)]() mutable {
    if (auto self = weak.lock()) std::move(operation)(*self);
  };
  if (delay.count() > 0) {
    peer_thread_->PostDelayedTask(std::move(task), ::webrtc::TimeDelta::Millis(delay.count()));
  } else {
    peer_thread_->PostTask(std::move(task));
  }
  return true;
}

bool Peer::notify(Operation operation) {
  return post_unbudgeted(
      [operation = std::move(operation)](Peer& peer) mutable {
        if (peer.closed_.load()) return;
        try {
          std::move(operation)(peer);
        } catch (...) {
          peer.finish("RTC_OPERATION_FAILED");
        }
      },
      std::chrono::milliseconds(0));
}

void Peer::emit(const nlohmann::json& event) {
  if (callbacks_.on_event == nullptr || released_.load()) return;
  const auto text = canonical(event);
  // Raised outside the try block, so an oversized event reaches the caller as an error, while a
  // throw from the host call below cancels the peer.
  if (text.size() > (config_.local() ? 1048576u : 65536u)) fail("RTC_EVENT_LIMIT");
  try {
    const HostCallScope scope(host_handle(), *gate_);
    if (!scope.admitted()) return;
    callbacks_.on_event(callbacks_.user, text.c_str(), static_cast<unsigned>(text.size()));
  } catch (...) {
    if (!closed_.load()) cancel();
  }
}

}  // namespace orv::internet::webrtc
