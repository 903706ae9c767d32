#pragma once
// The GStreamer set-up the probe tests share: a private plugin registry made of a
// few of the machine's real plugins plus the test plugin that stands in for hardware
// codecs, and a runner for the real orv-codec-probe program.
#include <chrono>
#include <string>
#include <vector>

namespace orv::video::testing {

// A scratch directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ProgramRun {
  int status{-1};  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Must run first in main, before any thread exists: finds the real plugins, builds the
// private plugin directory, and points this process's GStreamer at it with the given
// stand-in elements (see fake_hardware.c for the syntax).
void prepare_process(const std::string& fake_hardware);

// Longest a run of the program may take; it is killed after that and the run
// reports status -1.
inline constexpr std::chrono::seconds run_limit{150};

// Runs orv-codec-probe with the arguments. With `isolated`, it sees only the private
// plugin set plus the given stand-ins (a fresh registry per run); otherwise it sees the
// machine's own GStreamer set-up exactly as the test process was started with.
ProgramRun run_probe(const std::vector<std::string>& arguments, bool isolated, const std::string& fake_hardware = "");

}  // namespace orv::video::testing
