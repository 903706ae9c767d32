// UDP probe traffic across a link, measured by its own ends: each packet
// carries its sequence number and the monotonic time it was sent (both ends
// live in this process, so they share the clock), and the receiver notes when
// it came. This is how the tests and the measurement program judge the
// emulator without asking it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv::link {

using ProbeClock = std::chrono::steady_clock;

// A UDP socket made inside the named namespace and bound to address:port.
// Throws std::runtime_error, saying why, on failure. Closed with the object.
class UdpSocket {
 public:
  UdpSocket(const std::string& namespace_name, const std::string& address, std::uint16_t port);
  // The same in the calling thread's namespace.
  UdpSocket(const std::string& address, std::uint16_t port);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct ProbePlan {
  std::size_t payload_bytes = 200;  // at least 16 (the header)
  double packets_per_second = 200;
  std::chrono::milliseconds duration{2000};
  // How long the receiver keeps listening after the last packet was sent.
  std::chrono::milliseconds drain{500};
  // Work the sender does once `at` into the run (a settings change), on its
  // thread (real-time scheduled where allowed: keep it short).
  struct Step {
    std::chrono::milliseconds at;
    std::function<void()> work;
  };
  std::vector<Step> steps;
};

struct Arrival {
  std::uint64_t sequence;
  ProbeClock::time_point sent;
  ProbeClock::time_point received;
};

struct ProbeResult {
  std::uint64_t sent = 0;  // sequence numbers 0 … sent-1 went out
  ProbeClock::time_point start;
  std::size_t ip_packet_bytes = 0;  // payload + UDP and IPv4 headers
  std::vector<Arrival> arrivals;  // in the order they came
};

// Sends the plan's packets from `sender` to destination:port while `receiver`
// (bound there) records them. Returns when the drain time is over.
ProbeResult run_probe(const UdpSocket& sender, const UdpSocket& receiver, const std::string& destination,
                      std::uint16_t port, const ProbePlan& plan);

// Figures read from a result.
double loss_ratio(const ProbeResult& result);
std::vector<std::uint64_t> lost_sequences(const ProbeResult& result);
// The average number of consecutive packets lost together.
double mean_loss_run(const ProbeResult& result);
// Arrivals whose sequence number is below one that came before them.
std::size_t late_arrivals(const ProbeResult& result);
// One-way delays in milliseconds of the packets sent within [from, to) of the
// start, sorted.
std::vector<double> delays_ms(const ProbeResult& result, std::chrono::milliseconds from = {},
                              std::chrono::milliseconds to = std::chrono::hours(1));
// The q-quantile (0…1) of sorted values; 0 when empty.
double quantile(const std::vector<double>& sorted, double q);
// IP bits per second received within [from, to) of the start.
double received_bps(const ProbeResult& result, std::chrono::milliseconds from, std::chrono::milliseconds to);

}  // namespace orv::link
