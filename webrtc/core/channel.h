// One stream: a data channel plus the engine's bookkeeping around it. The
// Channel is also the data channel's observer; the library calls it on the
// signaling thread (the peer thread) and it only posts to the peer through a
// weak reference (its state changes as notices, outside the queue's budget).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/copy_on_write_buffer.h"

namespace orv::internet::webrtc {

class Peer;

class Channel final : public ::webrtc::DataChannelObserver {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using State = ::webrtc::DataChannelInterface::DataState;

  Channel(std::weak_ptr<Peer> peer, rtc::scoped_refptr<::webrtc::DataChannelInterface> data_channel,
          std::string kind, std::string id, bool local);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Library notifications; they only post to the peer thread.
  void OnStateChange() override;
  void OnMessage(const ::webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override;

  // Peer thread: observer registration with the data channel.
  void observe();
  void unobserve();
  // Peer thread, at shutdown: unobserves and lets go of the data channel, so
  // that a host thread still holding this Channel (a `write` in progress)
  // never releases a library object after the peer's threads are gone.
  void release();

  ::webrtc::DataChannelInterface& data_channel() const { return *data_channel_; }
  const std::string& kind() const { return kind_; }
  const std::string& id() const { return id_; }
  bool local() const { return local_; }

  // Outgoing queue (any thread). `push` appends a copy when both caps allow
  // it and the queue was never discarded; `front` shares the oldest message's
  // bytes (the data channel sends them without another copy).
  bool push(const void* data, std::size_t len, std::uint64_t cap, std::atomic<std::uint64_t>& peer_total,
            std::uint64_t peer_cap);
  std::optional<rtc::CopyOnWriteBuffer> front();
  void pop(std::size_t len, std::atomic<std::uint64_t>& peer_total);
  // Drops the whole queue, taking its bytes off the peer's total, and seals
  // it: every later `push` is refused, so no byte is counted for a stream
  // that will never send it.
  void discard(std::atomic<std::uint64_t>& peer_total);
  // Seals the queue if it is empty (a close may go ahead): true when sealed.
  bool seal_when_empty();

  // Peer thread only.
  State state = State::kConnecting;
  bool metadata_sent = false;
  bool metadata_accepted = false;
  bool open_reported = false;
  bool closed = false;
  std::chrono::steady_clock::time_point close_deadline{};

  // Read by host threads in `write`.
  std::atomic<bool> open{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> close_requested{false};

 private:
  const std::weak_ptr<Peer> peer_;
  rtc::scoped_refptr<::webrtc::DataChannelInterface> data_channel_;  // peer thread; null once released
  const std::string kind_;
  const std::string id_;
  const bool local_;
  bool observing_ = false;  // peer thread

  std::mutex queue_mutex_;
  std::deque<rtc::CopyOnWriteBuffer> queue_;  // guarded by queue_mutex_
  std::uint64_t queued_bytes_ = 0;   // guarded by queue_mutex_
  bool sealed_ = false;              // guarded by queue_mutex_
};

}  // namespace orv::internet::webrtc
