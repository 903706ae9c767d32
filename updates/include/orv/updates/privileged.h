// What the root side of both install programs does before anything else:
// it takes nothing from its caller but its arguments.
#pragma once

#include <ctime>

#include <array>
#include <filesystem>
#include <string_view>

namespace orv::updates::native {

// The whole environment of a root process of this system, and so of every
// program it runs.
inline constexpr std::array<const char*, 3> privileged_environment{
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "DEBIAN_FRONTEND=noninteractive"};

// Makes this root process independent of what its caller handed down, so
// that a package transaction, once started, always runs to its end:
// - standard input, output and error are open (on /dev/null where missing);
// - every signal is at its default action and unblocked, and interval timers
//   are stopped; then the signals a caller or its terminal can raise (pipe,
//   hang-up, interrupt, quit, terminate, terminal stop and background I/O,
//   file size and CPU limits) are ignored for the rest of the run;
// - the resource limits that could cut a child short (file size, CPU time,
//   data and address space, stack, open files) are raised to at least the
//   kernel's defaults, unlimited where that is the default;
// - the file mode mask is 022 and the current directory "/";
// - the environment is `privileged_environment` and nothing else, so neither
//   this process's libraries nor its children see a proxy, a CA override or
//   a configuration file named by the caller.
// Programs run by `run` start with default signal actions again.
void enter_privileged();

// Whether files of any size can be written. A hard file size limit that a
// root process without CAP_SYS_RESOURCE could not raise makes a package
// transaction impossible (dpkg could not even rewrite its status file), so
// none may start.
bool file_size_unlimited();

// A private directory of a root process made from a template ending in
// "XXXXXX" (mode 0700). While the object lives it holds a lock on the directory, so another
// run can tell it is in use; it removes the directory with everything in it
// when it goes out of scope. `sweep` removes the folders of earlier runs that
// died without cleaning up.
class PrivateDirectory {
 public:
  PrivateDirectory() = default;
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory();

  // Creates the directory; false when that is not possible.
  bool create(std::string_view pattern);
  // Empty until `create` succeeded.
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int lock_ = -1;
};

// Removes the leftovers of earlier runs: entries of the template's folder
// whose name is the template's with its "XXXXXX" made of six letters or
// digits, that are directories (not links) owned by root, last modified before
// `started` (wall-clock time), and not locked by a living run. Errors are
// ignored: a leftover that cannot be removed now is tried again next time.
void sweep(std::string_view pattern, const timespec& started);

}  // namespace orv::updates::native
