#include "channel.h"

#include "peer.h"

namespace orv::internet::webrtc {

namespace {
constexpr std::size_t max_message = 65536;
}  // namespace

Channel::Channel(std::weak_ptr<Peer> peer, rtc::scoped_refptr<::webrtc::DataChannelInterface> data_channel,
                 std::string kind, std::string id, bool local)
    : peer_(std::move(peer)),
      data_channel_(std::move(data_channel)),
      kind_(std::move(kind)),
      id_(std::move(id)),
      local_(local) {}

void Channel::observe() {
  if (observing_) return;
  data_channel_->RegisterObserver(this);
  observing_ = true;
}

void Channel::unobserve() {
  if (!observing_) return;
  data_channel_->UnregisterObserver();
  observing_ = false;
}

void Channel::release() {
  unobserve();
  data_channel_ = nullptr;
}

void Channel::OnStateChange() {
  auto peer = peer_.lock();
  if (peer == nullptr) return;
  const auto current = data_channel_->state();
  // A notice (at most one per state of the channel): the tick keeps the last
  // state reported, so a lost one would leave the stream in it for ever.
  peer->notify([id = id_, current](Peer& p) { p.channel_state(id, current); });
}

void Channel::OnBufferedAmountChange(uint64_t) {
  auto peer = peer_.lock();
  if (peer == nullptr) return;
  peer->post(0, [id = id_](Peer& p) { p.channel_state(id, std::nullopt); });
}

void Channel::OnMessage(const ::webrtc::DataBuffer& buffer) {
  auto peer = peer_.lock();
  if (peer == nullptr) return;
  const auto size = buffer.data.size();
  if (!buffer.binary || size > max_message) {
    // When even that cannot be posted, the session ends as it does for a
    // message that cannot be queued: nothing is dropped silently.
    if (!peer->post(0, [](Peer& p) { p.finish("RTC_CHANNEL_MESSAGE"); })) peer->cancel();
    return;
  }
  Bytes bytes(buffer.data.cdata(), buffer.data.cdata() + size);
  if (!peer->post(size, [id = id_, bytes = std::move(bytes)](Peer& p) mutable {
        p.channel_message(id, std::move(bytes));
      })) {
    peer->cancel();
  }
}

bool Channel::push(const void* data, std::size_t len, std::uint64_t cap, std::atomic<std::uint64_t>& peer_total,
                   std::uint64_t peer_cap) {
  std::lock_guard lock(queue_mutex_);
  if (sealed_ || queued_bytes_ + len > cap) return false;
  // Reserve against the peer's total first so concurrent writers on other
  // streams never overshoot it together.
  auto total = peer_total.load();
  do {
    if (total + len > peer_cap) return false;
  } while (!peer_total.compare_exchange_weak(total, total + len));
  queue_.emplace_back(static_cast<const std::uint8_t*>(data), len);
  queued_bytes_ += len;
  return true;
}

std::optional<rtc::CopyOnWriteBuffer> Channel::front() {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

void Channel::pop(std::size_t len, std::atomic<std::uint64_t>& peer_total) {
  std::lock_guard lock(queue_mutex_);
  if (queue_.empty()) return;
  queue_.pop_front();
  queued_bytes_ -= len;
  peer_total -= len;
}

void Channel::discard(std::atomic<std::uint64_t>& peer_total) {
  std::lock_guard lock(queue_mutex_);
  peer_total -= queued_bytes_;
  queued_bytes_ = 0;
  queue_.clear();
  sealed_ = true;
}

bool Channel::seal_when_empty() {
  std::lock_guard lock(queue_mutex_);
  if (!queue_.empty()) return false;
  sealed_ = true;
  return true;
}

}  // namespace orv::internet::webrtc
