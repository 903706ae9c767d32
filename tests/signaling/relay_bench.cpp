// Signal relay latency Host -> signaling service -> Player on loopback: this
// library against Node's own socket.io-client, through the same Node service
// over TLS in the same run. Prints medians, p99 and the ratio ours / Node.
//
//   signaling_relay_bench [count]   (default 1000 timed signals per client, in four
//   alternating rounds, each after 50 warm-up signals)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"
#include "connection_support.h"
#include "service.h"

using namespace orv::test;

namespace {

struct Figures {
  double median_ms;
  double p99_ms;
};

// Takes the samples by value because it sorts them. They must not be empty, since size() - 1 would
// wrap around.
Figures figures(std::vector<double> latencies) {
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    // Rounds to the nearest rank. With 1000 samples the median is index 500 (499.5 + 0.5) and p99
    // is index 989 (989.01 + 0.5, cut off). With 10 samples p99 is simply the largest.
    const auto index = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1) + 0.5);
    return latencies[index];
  };
  return {at(0.5), at(0.99)};
}

// Counts "signal" events of the player and wakes the timing loop.
struct Arrivals {
  // The user pointer is the Arrivals object given to create(). The event is parsed before the lock
  // is taken, so the waiting loop is not held up by the parser.
  static void on_event(void* user, const char* text, size_t len) {
    auto* self = static_cast<Arrivals*>(user);
    const auto event = json::parse(std::string(text, len));
    std::lock_guard lock(self->mutex);
    if (event.at("event") == "signal") {
      ++self->signals;
      // Stamped on arrival and not in the timing loop, so the time the loop needs to wake up is
      // not counted. Parsing the event is.
      self->last = std::chrono::steady_clock::now();
    } else if (event.at("event") == "closed") {
      // Lets the timing loop fail at once when the connection closes, without sitting out its 20
      // seconds.
      self->closed = true;
    }
    self->changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t signals = 0;
  bool closed = false;
  std::chrono::steady_clock::time_point last;
};

// Sends one signal at a time and waits for its arrival before the next, so this measures latency
// without queueing. The host uses the test wrapper, while the player is created directly to get
// its own callback.
std::vector<double> ours(const Session& session, const std::string& url, int warmup, int count) {
  Events host_events, player_events;
  Connection host(config(session, Role::host, url), url, host_events);
  Arrivals arrivals;
  const std::string text = config(session, Role::player, url).dump();
  void* player = orv::internet::signaling::create(text.data(), static_cast<std::uint32_t>(text.size()),
                                                  {&Arrivals::on_event}, &arrivals,
                                                  orv::internet::signaling::Service::from_url(url));
  if (player == nullptr || !host_events.wait_event("joined")) throw std::runtime_error("connections did not join");
  const json signal = candidate_signal(5);
  std::vector<double> latencies;
  for (int i = 0; i < warmup + count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (host.send(signal) != 1) throw std::runtime_error("send refused");
    std::unique_lock lock(arrivals.mutex);
    // The arrival count includes warm-up signals, so after sending number i the total must be i +
    // 1. The wait also ends on a close, which the second condition turns into an error.
    if (!arrivals.changed.wait_for(lock, std::chrono::seconds(20),
                                   [&] { return arrivals.signals == static_cast<std::size_t>(i + 1) || arrivals.closed; }) ||
        arrivals.closed) {
      throw std::runtime_error("relay stalled");
    }
    // Read with the lock still held, as the callback writes last under the same mutex.
    if (i >= warmup) latencies.push_back(std::chrono::duration<double, std::milli>(arrivals.last - start).count());
  }
  // Has to happen before arrivals goes out of scope, because the callback writes into it.
  orv_signaling_destroy(player);
  return latencies;
}

std::vector<double> node(const Session& session, const std::string& url, int warmup, int count) {
  const json room = {{"generation", session.generation},
                     {"host", {{"token", session.host_token}}},
                     {"player", {{"token", session.player_token}}}};
  const json config = {{"url", url}, {"ca", pki().trusted.cert_file()}, {"room", room},
                       {"count", count}, {"warmup", warmup}};
  // The line with the results doubles as the sign of readiness, so the constructor returns once
  // the whole run is done. The wait_for below then finds that line among those already kept.
  ServiceProcess client(std::string(ORV_TEST_SERVICES) + "/relay_bench_client.js", config,
                        [](const json& line) { return line.contains("latencies_ms"); });
  const auto result = client.wait_for([](const json& line) { return line.contains("latencies_ms"); },
                                      std::chrono::minutes(5));
  if (!result) throw std::runtime_error("node client gave no result");
  return result->at("latencies_ms").get<std::vector<double>>();
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is no number reads as 0 and becomes 10, which leaves each of the four rounds at
  // least two timed signals.
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  const int warmup = 50;
  try {
    const Session session;
    auto service = start_service(session, pki().localhost);
    const std::string url = service_url(*service);
    // The service's JIT warms up first, then the two clients take turns so
    // that neither profits from running later.
    node(session, url, 200, 10);
    std::vector<double> mine, theirs;
    constexpr int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
      // Spreads the remainder over the first rounds: 1002 signals become 251, 251, 250 and 250,
      // and 10 become 3, 3, 2 and 2.
      const int share = count / rounds + (round < count % rounds ? 1 : 0);
      for (double v : ours(session, url, warmup, share)) mine.push_back(v);
      for (double v : node(session, url, warmup, share)) theirs.push_back(v);
    }
    // Computed over the pooled samples of all rounds, not as an average of per-round figures,
    // which would distort p99.
    const Figures a = figures(mine);
    const Figures b = figures(theirs);
    std::printf("signal relay Host -> service -> Player, %d signals over TLS on loopback\n", count);
    std::printf("%-28s %10s %10s\n", "client", "median ms", "p99 ms");
    std::printf("%-28s %10.3f %10.3f\n", "liborv-signaling", a.median_ms, a.p99_ms);
    std::printf("%-28s %10.3f %10.3f\n", "node socket.io-client", b.median_ms, b.p99_ms);
    // A ratio below 1 means this library was faster.
    std::printf("%-28s %10.2f %10.2f\n", "ratio ours / node", a.median_ms / b.median_ms, a.p99_ms / b.p99_ms);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signaling_relay_bench: %s\n", e.what());
    return 1;
  }
}
