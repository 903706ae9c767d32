// A program a browser test starts inside one side's network namespace: its
// output goes to a log file, it may get two pipes as descriptors 3 and 4
// (Chromium's DevTools pipe), and it is killed and reaped when the object
// goes unless it ended before.
//
// Threads: one owner thread; the namespace runner only forks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orv::test {

class LaunchedProgram {
 public:
  // Runs `work` on a thread inside the wanted namespace (SplitNetwork::in_host
  // or in_player); the program is forked from that thread.
  using NamespaceRunner = std::function<void(const std::function<void()>&)>;

  struct Launch {
    std::vector<std::string> argv;               // argv[0] an absolute path
    std::map<std::string, std::string> env;      // added to (or replacing in) the test's environment
    std::filesystem::path log;                   // standard output and error
    bool devtools_pipe = false;                  // descriptors 3 (to the program) and 4 (from it)
  };

  LaunchedProgram(const NamespaceRunner& in_namespace, const Launch& launch);
  LaunchedProgram(const LaunchedProgram&) = delete;
  LaunchedProgram& operator=(const LaunchedProgram&) = delete;
  ~LaunchedProgram();

  bool started() const { return pid_ > 0; }
  // Our ends of the DevTools pipe (-1 without one): we write to `to_program`
  // and read from `from_program`.
  int to_program() const { return to_program_; }
  int from_program() const { return from_program_; }

  // The exit status, waiting at most `limit`; nothing while it still runs.
  std::optional<int> finish(std::chrono::milliseconds limit);
  // Asks it to end (SIGTERM) and waits at most `limit`, then kills it.
  void stop(std::chrono::milliseconds limit);
  // Holds it (SIGSTOP) or lets it go on (SIGCONT); false when it has ended.
  bool hold(bool held);
  // The log so far.
  std::string output() const;
  // Waits at most `limit` until the log holds `text`; false when the program
  // ended or the time ran out first.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int to_program_ = -1;
  int from_program_ = -1;
  std::optional<int> status_;
};

}  // namespace orv::test
