// The process runner shared by both install programs, and the path
// conversions that go with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::updates::native {

// Descriptors of the caller's that a child gets in place of the defaults; each
// stays open in the caller and is not inherited under its own number.
struct Streams {
  int input = -1;   // standard input; -1 for /dev/null
  int output = -1;  // standard output; -1 for the pipe it shares with standard error
};

// Runs arguments[0] (an absolute path; no search along PATH) with the whole
// argument vector and the caller's environment. The child's standard input is
// /dev/null; its standard output and standard error share one pipe. At most the
// first 65,536 bytes of that combined output are kept and moved into *output
// (when given) once the child has ended; the rest is read and dropped. With
// `streams`, standard input and standard output can be descriptors of the
// caller's instead (standard error still goes into the pipe).
// Every signal but SIGXFSZ (which keeps the caller's action) starts at its
// default action and unblocked in the child; the child of a root process runs
// in a session of its own.
// Returns the child's exit status (0..255) when it was started and exited
// normally, -1 otherwise (empty vector, start failure, killed by a signal).
// Never throws for a failing child; blocks until the child has ended. Safe to
// call from any thread: every descriptor it makes is close-on-exec and the
// child closes everything from 3 upwards.
int run(const std::vector<std::string>& arguments, std::string* output = nullptr, const Streams& streams = {});

// The path's bytes as a UTF-8 string (on Linux a byte-for-byte copy).
std::string utf8(const std::filesystem::path& path);

// A filesystem path made from a UTF-8 string (on Linux a byte-for-byte copy;
// nothing is validated).
std::filesystem::path path(std::string_view text);

}  // namespace orv::updates::native
