// Lines on the terminal, from the main, peer and rendezvous reader threads.
#include <cstdio>
#include <mutex>
#include <string>

#include "modes.h"

namespace orv::stream {

void say(const std::string& text) {
  static std::mutex mutex;  // serialises whole lines
  std::lock_guard lock(mutex);
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace orv::stream
