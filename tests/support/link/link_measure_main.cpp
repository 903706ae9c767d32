// orv-link-measure: the emulator's accuracy, measured by UDP probes between
// the two namespaces (their own timestamps and counters), as README.md shows.
//
//   orv-link-measure             every case of the table
//   orv-link-measure SETTINGS PACKETS_PER_SECOND PAYLOAD_BYTES SECONDS
//                                one case, for example "rate=3mbit" 600 1200 3
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "delay_series.h"
#include "linked_namespaces.h"
#include "udp_probe.h"

namespace {

using namespace orv::link;
using namespace std::chrono_literals;

// One probe run. `settings` and `change` use the words parse_settings reads, and `payload` counts
// the UDP payload without its headers.
struct Case {
  std::string settings;
  double packets_per_second;
  std::size_t payload;
  std::chrono::milliseconds duration;
  std::string change;  // settings applied halfway, if any
};

// Builds a new link for the case, so no queue or random state carries over from the case before. A
// bad setting or a link that cannot be made leaves as a std::runtime_error.
void measure(const Case& c) {
  std::string problem;
  const auto settings = parse_settings(c.settings, {}, problem);
  if (!settings) throw std::runtime_error(problem);
  // The seed is fixed, so each run of a case asks for the same losses and jitter. Both directions
  // get the settings, but the probe only crosses from Host to Player.
  LinkedNamespaces network(LinkSettings::both(*settings), 7);
  if (!network.ready()) throw std::runtime_error(network.problem());
  const std::uint16_t port = 40000;
  const UdpSocket sender(network.host_namespace(), LinkedNamespaces::host_address, 0);
  const UdpSocket receiver(network.player_namespace(), LinkedNamespaces::player_address, port);
  ProbePlan plan;
  plan.payload_bytes = c.payload;
  plan.packets_per_second = c.packets_per_second;
  plan.duration = c.duration;
  const auto half = c.duration / 2;
  if (!c.change.empty()) {
    // Parsed over the starting settings, so what the change does not name stays: "rate=2mbit"
    // after "rate=8mbit queue=64kb" keeps the 64 KiB queue.
    const auto changed = parse_settings(c.change, *settings, problem);
    if (!changed) throw std::runtime_error(problem);
    // `changed` is captured by copy because it ends with this block, before run_probe runs the
    // step. `network` outlives the run, so a reference is enough.
    plan.steps.push_back({half, [&network, changed] { network.link().set(Direction::host_to_player, *changed); }});
  }
  const auto result = run_probe(sender, receiver, LinkedNamespaces::player_address, port, plan);
  // The first half second is left out of delay and rate: the queue fills.
  const auto delays = delays_ms(result, 500ms);
  // The planned load in IP bits, not a measured one: 407 packets a second of 1228 bytes are
  // 3,998,368 bit/s, printed as 4.00.
  const double sent_bps = c.packets_per_second * static_cast<double>(result.ip_packet_bytes) * 8;
  // Loss, mean run and late packets cover the whole run, unlike delay and received rate. The late
  // share is of the packets that arrived, not of those sent.
  std::printf("%-44s sent %6.2f Mbit/s %6llu pkts | delay p5 %7.2f p50 %7.2f p95 %7.2f max %7.2f ms | "
              "received %6.3f Mbit/s | loss %6.3f %% mean run %5.2f | late %5.2f %%\n",
              (c.settings + (c.change.empty() ? "" : " -> " + c.change)).c_str(), sent_bps / 1e6,
              static_cast<unsigned long long>(result.sent), quantile(delays, 0.05), quantile(delays, 0.5),
              quantile(delays, 0.95), quantile(delays, 1), received_bps(result, 500ms, c.duration) / 1e6,
              loss_ratio(result) * 100, mean_loss_run(result),
              100.0 * static_cast<double>(late_arrivals(result)) / static_cast<double>(result.arrivals.size()));
  // Also skips the first half second, so its mean can be compared with the quantiles above.
  const auto series = delay_series(result, 500ms);
  std::printf("%-44s series: mean %7.2f sd %5.2f ms | lag-1 correlation %5.2f | 100 ms trend p95 %6.1f ms/s | "
              "overtaking %zu\n",
              "", series.mean_ms, series.deviation_ms, series.lag1_correlation, series.trend_p95_ms_per_s,
              series.overtaking);
  // The half second after the change lets the old queue drain: 64 KiB at 2 Mbit/s take about 262
  // ms. In the 6 s case the two windows are 0.5 to 3 s and 3.5 to 6 s.
  if (!c.change.empty()) {
    std::printf("%-44s received before the change %6.3f Mbit/s, from 0.5 s after it %6.3f Mbit/s\n", "",
                received_bps(result, 500ms, half) / 1e6, received_bps(result, half + 500ms, c.duration) / 1e6);
  }
  // When stdout is a pipe or a file it is fully buffered; flushing shows each case as it ends, not
  // after the whole table.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Case> cases;
  if (argc == 5) {
    // Seconds may have a fraction: "1.5" becomes 1500 ms. A case from the command line has no
    // change halfway.
    cases.push_back({argv[1], std::stod(argv[2]), std::stoul(argv[3]),
                     std::chrono::milliseconds(static_cast<long>(std::stod(argv[4]) * 1000)), ""});
  } else if (argc == 1) {
    cases = {
        {"clean", 500, 200, 4s, ""},
        {"delay=20ms", 500, 200, 4s, ""},
        // Long runs, for steady quantiles of the jitter.
        {"delay=75ms jitter=10ms", 500, 200, 20s, ""},
        {"delay=75ms jitter=10ms", 50, 200, 20s, ""},
        {"delay=75ms jitter=10ms jitter-shape=normal", 500, 200, 20s, ""},
        // About a video stream's packets (3 Mbit/s): the rtt40 and rtt150 rows.
        {"delay=20ms jitter=10ms", 300, 1200, 10s, ""},
        {"delay=75ms jitter=10ms", 300, 1200, 10s, ""},
        {"delay=75ms jitter=10ms", 100, 200, 10s, ""},
        // UDP floods at twice the capacity (1228-byte IP packets).
        {"rate=2mbit queue=64kb", 407, 1200, 4s, ""},
        {"rate=3mbit queue=64kb", 611, 1200, 4s, ""},
        {"rate=8mbit queue=64kb", 1629, 1200, 4s, ""},
        {"rate=8mbit queue=64kb", 1629, 1200, 6s, "rate=2mbit"},
        {"loss=1%", 5000, 100, 4s, ""},
        {"loss=3%", 5000, 100, 4s, ""},
        {"loss=10%", 5000, 100, 4s, ""},
        {"burst=5%/4", 5000, 100, 4s, ""},
        {"delay=20ms reorder=2% reorder-delay=10ms", 1000, 200, 4s, ""},
    };
  } else {
    std::cerr << "usage: orv-link-measure [SETTINGS PACKETS_PER_SECOND PAYLOAD_BYTES SECONDS]\n";
    // Status 2 means wrong usage, 1 a case that could not be measured.
    return 2;
  }
  try {
    // The first case that throws ends the table; the rows before it are already printed.
    for (const auto& c : cases) measure(c);
  } catch (const std::exception& error) {
    std::cerr << "orv-link-measure: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
