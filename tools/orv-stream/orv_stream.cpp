// orv-stream: a small host application on liborv_webrtc. `orv-stream host`
// streams a synthetic desktop and a tone; `orv-stream player` receives,
// decodes and keeps snapshots and the sound. See --help.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "modes.h"

namespace orv::stream {

void say(const std::string& text) {
  static std::mutex mutex;  // lines come from the main, peer and reader threads
  std::lock_guard lock(mutex);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace orv::stream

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
        return run_host(*options);
      case Options::Mode::player:
        return run_player(*options);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orv-stream: FAILED: %s\n", e.what());
  }
  return 1;
}
