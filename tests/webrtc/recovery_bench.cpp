// The recovery timeline: a media-ready session between two network
// namespaces, the link taken down for a fixed outage while pictures flow and
// brought back; per run, when each side said "recovering" and "recovered"
// and when the first picture of the new media epoch was shown. Medians over
// the runs. Needs root.
//
//   webrtc_recovery_bench [--runs=N] [--outage-ms=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media_feeds.h"
#include "media_session.h"
#include "split_network.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Measures how long a session takes to notice an outage and to recover from it. main() checks the
// options and calls one_run() once per run, which builds its own network and session and returns
// either a full set of figures or nothing. The first run that returns nothing ends the program, so
// the medians cover complete runs only. Within a run two clock readings, `down` and `up`, are the
// origins of the times, and helper threads wait alongside the main one so that no wait delays
// another's reading.
struct Run {
  double player_recovering, host_recovering;  // ms after the link went down
  double player_recovered, host_recovered;    // ms after the link came back
  double first_picture;                       // ms after the link came back
  int restarts;
};

double since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Waits for `name` on `side` and returns the milliseconds from `from`.
std::optional<double> event_after(HostSide& side, const char* name, Clock::time_point from,
                                  std::chrono::milliseconds limit) {
  // The clock is read after the wait returns, so the figure is when this thread learned of the
  // event; a wait begun late can only report late.
  if (!side.wait_for_event(name, limit)) return std::nullopt;
  return since(from);
}

std::optional<Run> one_run(std::chrono::milliseconds outage) {
  SplitNetwork network;
  if (!network.ready()) {
    std::fprintf(stderr, "cannot make the network namespaces: %s\n", network.problem().c_str());
    return std::nullopt;
  }
  MediaSession session(h264, 60000, &network);
  if (!session.start()) {
    std::fprintf(stderr, "the session did not become media-ready\n");
    return std::nullopt;
  }
  ToneFeed tone(session.host, 1000, 500);
  PictureFeed feed(session.host, session.ledger, 320, 180, 30);
  // Thirty pictures are about one second at 30 fps, so the cut hits a stream that is already
  // flowing.
  if (!eventually([&] { return session.shown_numbers().size() >= 30; }, 20s)) {
    std::fprintf(stderr, "no pictures before the cut\n");
    return std::nullopt;
  }
  Run run{};
  // Read before cut(), so the time the call itself takes is part of the figure; `up` is read
  // before restore() likewise.
  const auto down = Clock::now();
  if (!network.cut()) return std::nullopt;
  // Each side's "recovering" is timed by its own watcher while the outage runs.
  std::optional<double> player_recovering, host_recovering;
  std::thread host_watch([&] { host_recovering = event_after(session.host, "recovering", down, 20s); });
  player_recovering = event_after(session.player, "recovering", down, 20s);
  host_watch.join();
  // The outage counts from `down`, not from here: with 8000 ms and both sides recovering after
  // 5000, this sleeps 3000. If the waits above took longer than the outage, it returns at once.
  std::this_thread::sleep_until(down + outage);
  const auto up = Clock::now();
  if (!network.restore()) return std::nullopt;
  std::optional<double> host_recovered, first_picture;
  std::thread picture_watch([&] {
    if (eventually([&] { return !session.shown_in_epoch(2).empty(); }, 30s, std::chrono::milliseconds(1))) {
      first_picture = since(up);
    }
  });
  std::thread host_recovered_watch([&] { host_recovered = event_after(session.host, "recovered", up, 30s); });
  const auto player_recovered = event_after(session.player, "recovered", up, 30s);
  // Both threads write locals captured by reference, so the joins must come before those values
  // are read.
  host_recovered_watch.join();
  picture_watch.join();
  feed.stop();
  tone.stop();
  // A wait that timed out left its value empty; the dereferences below rely on this check.
  if (!player_recovering || !host_recovering || !player_recovered || !host_recovered || !first_picture) {
    std::fprintf(stderr, "the session did not recover (%s)\n", session.describe_codecs().c_str());
    return std::nullopt;
  }
  // Filled by position, so the order must match the fields of Run.
  run = {*player_recovering, *host_recovering, *player_recovered, *host_recovered, *first_picture, 0};
  for (const auto& event : session.player.events()) run.restarts += event.value("event", "") == "reconnecting";
  return run;
}

// Needs at least one value, which main() ensures by refusing fewer than one run. An even count
// gives the upper middle value: 10, 20, 30, 40 gives 30.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace
}  // namespace orv::test

int main(int argc, char** argv) {
  using namespace orv::test;
  int runs = 5, outage_ms = 8000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--runs=")) {
      runs = std::atoi(argv[i] + 7);
    } else if (arg.starts_with("--outage-ms=")) {
      outage_ms = std::atoi(argv[i] + 12);
    } else {
      runs = 0;
    }
  }
  // The outage limit stays below the 15 seconds a recovery attempt lasts.
  if (runs < 1 || runs > 50 || outage_ms < 0 || outage_ms > 12000) {
    std::fprintf(stderr, "usage: webrtc_recovery_bench [--runs=1..50] [--outage-ms=0..12000]\n");
    return 2;
  }
  ensure_gstreamer();
  std::printf("recovery timeline: H.264 320x180 30 fps and a tone between two network namespaces, the link down "
              "for %d ms; %d runs (ms)\n",
              outage_ms, runs);
  std::printf("  %-4s %22s %20s %22s %20s %24s %9s\n", "run", "down->player recovering", "down->host recovering",
              "up->player recovered", "up->host recovered", "up->first epoch-2 picture", "restarts");
  std::vector<Run> results;
  for (int i = 0; i < runs; ++i) {
    const auto run = one_run(std::chrono::milliseconds(outage_ms));
    if (!run) return 1;
    std::printf("  %-4d %22.0f %20.0f %22.0f %20.0f %24.0f %9d\n", i + 1, run->player_recovering, run->host_recovering,
                run->player_recovered, run->host_recovered, run->first_picture, run->restarts);
    std::fflush(stdout);
    results.push_back(*run);
  }
  // Takes a pointer to a double member, so the int `restarts` has no median.
  const auto column = [&](double Run::*member) {
    std::vector<double> values;
    for (const auto& run : results) values.push_back(run.*member);
    return median(values);
  };
  std::printf("  %-4s %22.0f %20.0f %22.0f %20.0f %24.0f\n", "med", column(&Run::player_recovering),
              column(&Run::host_recovering), column(&Run::player_recovered), column(&Run::host_recovered),
              column(&Run::first_picture));
  return 0;
}
