// Counts, per second, what crosses one network interface between two peers
// in SRTP: the RTP the local side sends (bytes by payload type, from the
// clear RTP header) and the transport-wide congestion-control feedback it
// receives (RTCP payload type 205, format 15: the clear first header of an
// SRTCP packet). A benchmark's view of the wire, independent of both peers.
// Needs CAP_NET_RAW.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

struct WireSecond {
  std::map<int, std::uint64_t> rtp_bytes_by_type;  // sent RTP, IP bytes, by payload type
  std::uint64_t feedback_packets = 0;              // transport feedback received
  std::uint64_t feedback_bytes = 0;                // their SRTCP size
};

class RtpWireTap {
 public:
  // Opens the tap on `interface` of the calling thread's network namespace
  // (the socket stays there); `ready()` tells whether that worked.
  explicit RtpWireTap(const std::string& interface);
  ~RtpWireTap();
  RtpWireTap(const RtpWireTap&) = delete;
  RtpWireTap& operator=(const RtpWireTap&) = delete;

  bool ready() const { return socket_ >= 0; }
  const std::string& problem() const { return problem_; }
  // Starts counting from now, second 0 (any earlier counts are dropped).
  void restart();
  // The seconds counted so far.
  std::vector<WireSecond> seconds() const;

 private:
  void run();  // reader thread

  int socket_ = -1;
  std::string problem_;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::int64_t start_us_ = 0;          // guarded by mutex_
  std::vector<WireSecond> seconds_;    // guarded by mutex_
  std::thread reader_;                 // last
};

}  // namespace orv::test
