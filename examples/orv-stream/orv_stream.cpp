// orv-stream: a small host application on liborv_webrtc. `orv-stream host`
// streams a synthetic desktop and a tone; `orv-stream player` receives,
// decodes and keeps snapshots and the sound. See --help.
#include <cstdio>
#include <string>
#include <vector>

#include "modes.h"

int main(int argc, char** argv) {
  using namespace orv::stream;
  std::string problem;
  const auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc), problem);
  if (!options) {
    std::fprintf(stderr, "orv-stream: %s\n%s", problem.c_str(), usage().c_str());
    return 2;
  }
  try {
    switch (options->mode) {
      case Options::Mode::help:
        std::fputs(usage().c_str(), stdout);
        return 0;
      case Options::Mode::host:
        return options->grant.empty() ? run_host(*options) : run_host_signaling(*options);
      case Options::Mode::player:
        return options->grant.empty() ? run_player(*options) : run_player_signaling(*options);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv-stream: FAILED: %s\n", e.what());
  }
  return 1;
}
