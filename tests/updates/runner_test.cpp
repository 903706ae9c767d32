// The process runner against a real child program.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "orv/updates/native.h"

namespace {

using orv::updates::native::run;

// The build supplies this path. The arguments case also expects it back unchanged, as the argv[0]
// the child prints.
const std::string child = ORV_RUNNER_CHILD;

// Repeats the pattern of the child's write mode, where byte i is 'a' + i % 26. A prefix of a long
// output therefore equals the expected bytes of the shorter length: 100000 bytes cut at 65536
// compare with expected_bytes(65536).
std::string expected_bytes(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text.push_back(static_cast<char>('a' + i % 26));
  return text;
}

struct Case {
  const char* name;
  // Googletest finds this by argument-dependent lookup and prints the name instead of dumping the
  // fields, one of which holds 64 KiB of text.
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> arguments;
  int status;
  std::string output;
};

class RunnerCases : public ::testing::TestWithParam<Case> {};

TEST_P(RunnerCases, StatusAndCapturedOutput) {
  const Case& c = GetParam();
  // The starting text tells a run that never wrote to the output from one that replaced it with
  // nothing: exit_status_kept expects "", a program that cannot start expects "untouched".
  std::string output = "untouched";
  EXPECT_EQ(run(c.arguments, &output), c.status);
  EXPECT_EQ(output, c.output);
}

// A status of -1 covers both a killed child and one that never started; only the output separates
// them. In capture_capped_at_64k the child still reaches its exit status 3, so the 34464 bytes
// beyond the cap have to be read and dropped, not left in the pipe.
INSTANTIATE_TEST_SUITE_P(
    Children, RunnerCases,
    ::testing::Values(
        Case{"exit_zero", {child, "write", "5", "0"}, 0, "abcde"},
        Case{"exit_status_kept", {child, "write", "0", "42"}, 42, ""},
        Case{"highest_status", {child, "write", "1", "255"}, 255, "a"},
        Case{"capture_capped_at_64k", {child, "write", "100000", "3"}, 3, expected_bytes(65536)},
        Case{"capture_exactly_64k", {child, "write", "65536", "0"}, 0, expected_bytes(65536)},
        Case{"stdout_and_stderr_in_write_order", {child, "interleave"}, 0, "out1\nerr1\nout2\n"},
        Case{"stdin_is_at_end_at_once", {child, "stdin"}, 0, "0\n"},
        Case{"first_argument_is_program_path", {child, "arguments", "two words", ""}, 0,
             child + "\narguments\ntwo words\n\n"},
        Case{"killed_child_is_failure_with_output", {child, "killed"}, -1, "partial"},
        Case{"missing_program_leaves_output", {"/nonexistent/orv-no-such-program"}, -1, "untouched"},
        Case{"no_search_along_path", {"true"}, -1, "untouched"},
        Case{"directory_is_not_a_program", {"/"}, -1, "untouched"},
        Case{"empty_vector", {}, -1, "untouched"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, ChildSeesOnlyStandardDescriptors) {
  // A descriptor the caller leaves inheritable must still not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // With a standard descriptor closed, open would return 0, 1 or 2, and a leak could not be told
  // from a standard stream.
  ASSERT_GE(leaked, 3);
  std::string output;
  const int status = run({child, "descriptors"}, &output);
  ::close(leaked);
  ASSERT_EQ(status, 0);
  std::vector<std::string> numbers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) numbers.push_back(line);
  // The order of directory entries is unspecified, so the numbers are sorted. The child leaves out
  // the descriptor it lists the directory with.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Runner, EnvironmentPassesThrough) {
  ::setenv("ORV_RUNNER_PROBE", "carried", 1);
  std::string output;
  EXPECT_EQ(run({child, "environment", "ORV_RUNNER_PROBE"}, &output), 0);
  EXPECT_EQ(output, "carried");
  ::unsetenv("ORV_RUNNER_PROBE");
}

// Ignored signals and the blocked mask survive both fork and exec, so the child starts clean only
// if the runner resets them.
TEST(Runner, ChildStartsWithDefaultSignalsAndARootCallersChildInItsOwnSession) {
  // The caller ignores and blocks what a hostile parent may have handed
  // down; none of it may reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  struct sigaction old_interrupt {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGINT, &ignore, &old_interrupt);
  sigset_t blocked;
  sigset_t old_mask;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  std::string output;
  const int status = run({child, "signals"}, &output);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_interrupt, nullptr);
  // The caller's mask and dispositions are already restored here, so the checks and later tests
  // run with the original ones.
  EXPECT_EQ(status, 0);
  // Signals 1 to 31 (the real-time ones above are the C library's own).
  auto standard = [&](const std::string& key) {
    // The value is 16 hex digits after the key, a colon and a tab. Signal n is bit n - 1, so an
    // inherited SIGINT (2) would show as 0x2. A missing line gives all ones, which fails the check
    // instead of passing as zero.
    const auto at = output.find(key + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(output.substr(at + key.size() + 2, 16), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(standard("SigBlk"), 0u) << output;
  EXPECT_EQ(standard("SigIgn"), 0u) << output;
  EXPECT_NE(output.find(::geteuid() == 0 ? "session leader\n" : "in the caller's session\n"), std::string::npos)
      << output;
}

// If nobody read the pipe, the child would block in write and never reach its exit status 7.
TEST(Runner, WithoutCaptureStillDrainsAChattyChild) {
  // The child writes more than a pipe holds; the runner must keep reading.
  EXPECT_EQ(run({child, "write", "1000000", "7"}), 7);
}

TEST(Runner, ConcurrentRunsKeepTheirOwnOutput) {
  // A pipe end inherited by a sibling child would keep another run waiting for
  // end of file or mix outputs; each thread must see exactly its own child.
  constexpr int threads = 8;
  // Both vectors get their full size before the threads start, because each thread writes through
  // a reference to its own element. Lengths 1000 to 1007 and statuses 0 to 7 differ per child, so
  // swapped results show.
  std::vector<std::string> outputs(threads);
  std::vector<int> statuses(threads, -2);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([i, &outputs, &statuses] {
      statuses[i] = run({child, "write", std::to_string(1000 + i), std::to_string(i)}, &outputs[i]);
    });
  }
  for (auto& worker : workers) worker.join();
  for (int i = 0; i < threads; ++i) {
    EXPECT_EQ(statuses[i], i);
    EXPECT_EQ(outputs[i], expected_bytes(1000 + i));
  }
}

TEST(RunnerPath, ConversionsCopyBytes) {
  // The text mixes a valid UTF-8 sequence with two bytes that can never occur in UTF-8; a
  // conversion that validated or re-encoded would change it.
  const std::string text = "/tmp/caf\xc3\xa9/\xff\xfe raw";
  EXPECT_EQ(orv::updates::native::path(text).native(), text);
  EXPECT_EQ(orv::updates::native::utf8(std::filesystem::path(text)), text);
}

}  // namespace
