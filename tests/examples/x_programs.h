// Ordinary X programs a test runs on a display of its own (xdotool and the
// like), and the environment that puts a program on such a display.
#pragma once

#include <string>
#include <vector>

namespace orv::test {

// This process's environment without DISPLAY, and with `display` (and GTK's
// quiet settings for a bare X server) when it is not empty.
std::vector<std::string> environment_for(const std::string& display);

// Runs a program (absolute path, no shell) on `display`, waiting at most 10 s;
// its standard output, and whether it exited with 0.
struct Ran {
  bool ok = false;
  std::string output;
};
Ran run_program(std::vector<std::string> words, const std::string& display);

}  // namespace orv::test
