// When each video frame's RTP packets crossed the wire between two peers in
// one network namespace (they pass the loopback interface, each once as sent):
// per RTP timestamp of the stream with the most packets, the kernel's time of
// the first and the last packet sent, their count and their bytes. Read from
// the clear RTP header of SRTP, so independent of both peers: a benchmark's
// way to split the sender's and the receiver's share of a frame's latency.
// Needs CAP_NET_RAW.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace orv::test {

struct FrameOnWire {
  std::int64_t first_us = 0, last_us = 0;  // orv_webrtc_now_us clock (CLOCK_MONOTONIC)
  std::uint32_t packets = 0, bytes = 0;    // media packets and their RTP bytes (retransmissions not counted)
};

class FrameWireTimes {
 public:
  // Opens a packet socket on `interface` of the calling thread's namespace.
  explicit FrameWireTimes(const std::string& interface = "lo");
  ~FrameWireTimes();
  FrameWireTimes(const FrameWireTimes&) = delete;
  FrameWireTimes& operator=(const FrameWireTimes&) = delete;

  bool ready() const { return socket_ >= 0; }
  const std::string& problem() const { return problem_; }
  // The frame with this RTP timestamp on the stream that sent the most packets
  // so far (the video), when seen; forgets frames older than about 4096 others.
  std::optional<FrameOnWire> frame(std::uint32_t rtp_timestamp) const;

 private:
  void run();  // reader thread

  int socket_ = -1;
  std::string problem_;
  std::int64_t realtime_to_monotonic_us_ = 0;  // fixed before the reader starts
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  // By SSRC, then RTP timestamp; guarded by mutex_.
  std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, FrameOnWire>> frames_;
  std::unordered_map<std::uint32_t, std::uint64_t> packets_;  // by SSRC; guarded by mutex_
  std::thread reader_;                                        // last
};

}  // namespace orv::test
