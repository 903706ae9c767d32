// Programs a test starts inside one side of a SplitNetwork (orv-stream, the
// development signaling service), their output kept in a log file, and the
// scratch folders those runs write into.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "split_network.h"

namespace orv::test {

// A folder of the test's own under the temporary folder, named PREFIX-XXXXXX
// and removed with everything in it; `path` is empty when it could not be made.
struct ScratchFolder {
  std::filesystem::path path;
  explicit ScratchFolder(const std::string& prefix);
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();
};

// The whole text of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// A program (absolute path first, no shell) started inside the Host's or the
// Player's namespace with its standard output and error in `log`, and with
// `environment` ("NAME=value" words; empty: the test's own). Killed and reaped
// if it is still running when destroyed.
class NamespaceProcess {
 public:
  NamespaceProcess(const SplitNetwork& network, bool host_side, std::vector<std::string> command,
                   std::filesystem::path log, std::vector<std::string> environment = {});
  NamespaceProcess(const NamespaceProcess&) = delete;
  NamespaceProcess& operator=(const NamespaceProcess&) = delete;
  ~NamespaceProcess();

  // The exit status (128 + signal when killed), waiting at most `limit`;
  // nothing while it is still running.
  std::optional<int> finish(std::chrono::milliseconds limit);
  // Waits at most `limit` for `text` in the output; false at once when the
  // program ended without it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  std::string output() const { return file_text(log_); }
  pid_t pid() const { return pid_; }
  // Asks it to end (SIGTERM).
  void interrupt() const;

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace orv::test
