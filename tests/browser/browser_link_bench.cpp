// The real-links matrix's browser column (bench/links): an orv-stream Host
// and the browser Player in headless Chromium, the two network namespaces
// joined by an emulated link. The page reads each presented frame's number
// from its stamp (requestVideoFrameCallback); the Host prints the capture
// time of every picture whose number is a multiple of the frame rate, so
// glass-to-glass is sampled once a second.
//
//   browser_link_bench [--both SETTINGS] [--host-to-player SETTINGS] [--seconds N]
//       [--change-at N --change SETTINGS] [--pictures PATH] [--seed N]   (root)
//
// --pictures writes one line per presented frame the page's callback saw:
// number (0 when its stamp could not be read), time presented (us, wall
// clock), glass-to-glass time (us, -1 when not sampled) and the browser's
// count of frames presented so far (it also counts those presented between
// two callbacks; -1 when not given). Every line printed starts with the wall clock's
// seconds (the clock of the pictures). From media ready on, the Host's lines
// (its status line each second: the sent bit rate; "host: recovering") are
// passed on as they come, stamped when read (polled every 100 ms). Prints
// "changed_us=N" (wall clock) when the change applies, N seconds after the
// first presented frame, and at the end "browser: pictures shown N,
// unreadable N, frames lost N". Not run by ctest.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "browser_stage.h"
#include "link_row_options.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

long long wall_us() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_usec;
}

// Prints `text` as one line stamped with the wall clock's seconds.
void say(const std::string& text) {
  std::printf("%.3f %s\n", static_cast<double>(wall_us()) / 1e6, text.c_str());
  std::fflush(stdout);
}

// Passes the Host's complete new lines on (stamped as they are read) until
// `deadline`; `offset` is how much of its log was passed on already.
void relay_host_until(orv::test::BrowserStage& stage, std::size_t& offset,
                      std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto output = stage.host().output();
    for (auto end = output.find('\n', offset); end != std::string::npos; end = output.find('\n', offset)) {
      const auto line = output.substr(offset, end - offset);
      offset = end + 1;
      // Not the capture reports (read from the log at the end).
      if (line.rfind("host", 0) == 0 && line.rfind("host: picture ", 0) != 0) say(line);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, deadline - now));
  }
}

// Frame number -> capture time (us, wall clock) from the Host's lines.
std::map<std::uint32_t, long long> captures(const std::string& output) {
  std::map<std::uint32_t, long long> times;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    unsigned long number = 0;
    long long us = 0;
    if (std::sscanf(line.c_str(), "host: picture %lu captured at %lld us", &number, &us) == 2) {
      times[static_cast<std::uint32_t>(number)] = us;
    }
  }
  return times;
}

int run(const orv::link::RowOptions& options, const fs::path& folder) {
  const auto row = orv::link::row_link(options, "browser");
  if (!row) return 2;
  const auto& settings = *row;

  orv::test::StageShape shape;
  shape.width = 1280;
  shape.height = 720;
  shape.fps = 60;
  shape.host_seconds = static_cast<std::uint32_t>(options.seconds) + 20;
  shape.measure = true;
  orv::test::BrowserStage stage(folder, settings, options.seed);
  if (!stage.start(shape) ||
      !stage.wait_until("window.orvPlayer && orvPlayer.stats && orvPlayer.stats.framesDecoded > 0", 45s)) {
    say("browser: FAILED: no picture: " + stage.problem());
    std::fprintf(stderr, "%s\n", stage.diagnostics().c_str());
    return 1;
  }
  // The Host's lines from here on; the older ones (before media ready)
  // would all be stamped now.
  std::size_t host_offset = stage.host().output().size();
  say("browser: media ready");
  stage.evaluate("orvPlayer.presented.length = 0, true");
  const auto begin = std::chrono::steady_clock::now();
  const auto decoded_before = stage.evaluate("orvPlayer.stats ? orvPlayer.stats.framesDecoded : 0");
  if (!options.change.empty()) {
    relay_host_until(stage, host_offset, begin + std::chrono::seconds(options.change_at));
    const auto changed = orv::link::settings_over(
        options.change, stage.network().link().settings(orv::link::Direction::host_to_player), "browser");
    if (changed) stage.network().link().set(orv::link::Direction::host_to_player, *changed);
    say("changed_us=" + std::to_string(wall_us()));
  }
  relay_host_until(stage, host_offset, begin + std::chrono::seconds(options.seconds));
  const auto decoded_after = stage.evaluate("orvPlayer.stats ? orvPlayer.stats.framesDecoded : 0");
  const auto presented = stage.evaluate("orvPlayer.presented", 30s);
  const auto captured = captures(stage.host().output());
  if (!presented || !presented->is_array() || presented->empty()) {
    say("browser: FAILED: no presented frames");
    return 1;
  }
  std::size_t unreadable = 0, lost = 0, shown = 0;
  std::uint32_t last = 0;
  std::ofstream out;
  if (!options.pictures.empty()) out.open(options.pictures);
  for (const auto& frame : *presented) {
    const double wall_ms = frame.value("wall_ms", 0.0);
    const bool numbered = frame.contains("number") && frame["number"].is_number_unsigned();
    const std::uint32_t number = numbered ? frame["number"].get<std::uint32_t>() : 0;
    long long glass = -1;
    if (!numbered) {
      ++unreadable;
    } else {
      ++shown;
      if (last != 0 && number > last + 1) lost += number - last - 1;
      last = std::max(last, number);
      const auto found = captured.find(number);
      if (found != captured.end()) glass = static_cast<long long>(wall_ms * 1000) - found->second;
    }
    const long long count = frame.contains("count") && frame["count"].is_number() ? frame["count"].get<long long>() : -1;
    if (out) out << number << ' ' << static_cast<long long>(wall_ms * 1000) << ' ' << glass << ' ' << count << '\n';
  }
  say("browser: pictures shown " + std::to_string(shown) + ", unreadable " + std::to_string(unreadable) +
      ", frames lost " + std::to_string(lost) + "; " + std::to_string(captured.size()) + " captures reported");
  if (decoded_before && decoded_after && decoded_before->is_number() && decoded_after->is_number()) {
    say("browser: decoded " + std::to_string(static_cast<long long>(decoded_after->get<double>() -
                                                                    decoded_before->get<double>())) +
        " pictures in " + std::to_string(options.seconds) + " s (the page's statistics)");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = orv::link::parse_row_options(argc, argv);
  if (!options || options->seconds < 3 || options->seconds > 60) {
    std::fprintf(stderr, "usage: browser_link_bench %s\n(--seconds 3 to 60)\n", orv::link::row_usage);
    return 2;
  }
  std::string pattern = (fs::temp_directory_path() / "orv-browser-link-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  const int status = run(*options, folder);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
