// Glass-to-glass time of the browser Player: from the Host's capture of a
// numbered picture to Chromium presenting it (requestVideoFrameCallback's
// presentation time), both on this machine's wall clock. The page reads
// each presented frame's number from its stamp; the Host prints the capture
// time of every picture whose number is a multiple of the frame rate.
//
//   browser_latency [--size WxH] [--fps N] [--seconds N]   (root: network namespaces)
//
// Prints the samples' median, 10th and 90th percentile, and a last line
// "median_ms=MEDIAN" for the performance suite.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_stage.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool whole(const char* text, std::uint32_t& value, std::uint32_t low, std::uint32_t high) {
  char* end = nullptr;
  const auto parsed = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || parsed < low || parsed > high) return false;
  value = static_cast<std::uint32_t>(parsed);
  return true;
}

// Frame number -> capture time (ms) from the Host's lines.
std::map<std::uint32_t, double> captures(const std::string& output) {
  std::map<std::uint32_t, double> times;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    unsigned long number = 0;
    long long wall_us = 0;
    if (std::sscanf(line.c_str(), "host: picture %lu captured at %lld us", &number, &wall_us) == 2) {
      times[static_cast<std::uint32_t>(number)] = static_cast<double>(wall_us) / 1000.0;
    }
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  orv::test::StageShape shape;
  shape.width = 1280;
  shape.height = 720;
  shape.fps = 30;
  std::uint32_t seconds = 15;
  for (int i = 1; i + 1 < argc + 1; i += 2) {
    const std::string name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    bool good = false;
    if (name == "--size") {
      std::uint32_t w = 0, h = 0;
      const std::string text = value;
      const auto x = text.find('x');
      good = x != std::string::npos && whole(text.substr(0, x).c_str(), w, 320, 1920) &&
             whole(text.substr(x + 1).c_str(), h, 180, 1080);
      shape.width = w;
      shape.height = h;
    } else if (name == "--fps") {
      good = whole(value, shape.fps, 24, 60);
    } else if (name == "--seconds") {
      good = whole(value, seconds, 3, 120);
    }
    if (!good) {
      std::fprintf(stderr, "usage: browser_latency [--size WxH] [--fps N] [--seconds N]\n");
      return 2;
    }
  }
  shape.host_seconds = seconds + 20;
  shape.measure = true;
  std::string pattern = (fs::temp_directory_path() / "orv-browser-latency-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  int status = 1;
  {
    orv::test::BrowserStage stage(folder);
    if (!stage.start(shape) ||
        !stage.wait_until("window.orvPlayer && orvPlayer.stats && orvPlayer.stats.framesDecoded > 0", 45s)) {
      std::fprintf(stderr, "browser_latency: no picture:\n%s\n", stage.diagnostics().c_str());
    } else {
      // The first seconds settle the bit rate and the jitter buffer.
      std::this_thread::sleep_for(2s);
      stage.evaluate("orvPlayer.presented.length = 0, true");
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const auto presented = stage.evaluate("orvPlayer.presented.filter((f) => f.number !== null)", 20s);
      const auto captured = captures(stage.host().output());
      std::vector<double> samples;
      if (presented && presented->is_array()) {
        for (const auto& frame : *presented) {
          const auto found = captured.find(frame.value("number", 0u));
          if (found != captured.end()) samples.push_back(frame.value("wall_ms", 0.0) - found->second);
        }
      }
      if (samples.size() < 3) {
        std::fprintf(stderr, "browser_latency: only %zu matched frames (%zu presented with numbers, %zu captures)\n%s\n",
                     samples.size(), presented && presented->is_array() ? presented->size() : 0, captured.size(),
                     stage.diagnostics().c_str());
      } else {
        std::sort(samples.begin(), samples.end());
        const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1) + 0.5)]; };
        std::printf("browser Player (Chromium) glass-to-glass, %ux%u at %u fps, H.264: median %.1f ms, p10 %.1f ms, "
                    "p90 %.1f ms over %zu frames\n",
                    shape.width, shape.height, shape.fps, at(0.5), at(0.1), at(0.9), samples.size());
        std::printf("median_ms=%.1f\n", at(0.5));
        status = 0;
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
