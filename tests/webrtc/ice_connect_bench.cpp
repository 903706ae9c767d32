// Time from the Player's orv_webrtc_offer to ICE connected on both peers of a
// local pair (Host and Player in one process, relayed like the signaling path
// would). Prints every run and the median of 20 runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "engine_state.h"
#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"

int main() {
  using namespace orv::test;
  enter_isolated_network();
  if (!isolated_network_ready()) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", isolated_network_problem().c_str());
    return 2;
  }
  constexpr int runs = 20;
  std::vector<double> millis;
  for (int run = 0; run < runs; ++run) {
    HostSide host, player;
    relay(host, player);
    relay(player, host);
    if (host.create(local_config("host", host_address, player_address)) == nullptr ||
        player.create(local_config("player", player_address, host_address)) == nullptr) {
      std::fprintf(stderr, "creation failed\n");
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    orv_webrtc_offer(player.handle(), 0);
    if (!eventually([&] { return ice_connected(host.handle()) && ice_connected(player.handle()); }, 30s, 50us)) {
      std::fprintf(stderr, "run %d did not connect\n", run);
      return 1;
    }
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    millis.push_back(elapsed);
    std::printf("run %2d: %.1f ms\n", run + 1, elapsed);
  }
  std::sort(millis.begin(), millis.end());
  std::printf("median of %d: %.1f ms (min %.1f, max %.1f)\n", runs, (millis[runs / 2 - 1] + millis[runs / 2]) / 2,
              millis.front(), millis.back());
  return 0;
}
