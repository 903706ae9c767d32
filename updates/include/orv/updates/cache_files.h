// The small files of the updater's cache directory: the atomic writer, the
// bounded reader and the run lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orv::updates {

// Writes text to path + ".tmp" (mode 0600, never through a symbolic link) and
// renames it over path ("cache_write"; a failing rename is a file-system error).
void write(const std::filesystem::path& path, std::string_view text);

// Reads a whole file of at most 16,384 bytes ("cache_read", "metadata_size").
std::string read(const std::filesystem::path& path);

// An exclusive flock on a lock file, held while the object lives. Blocks until
// every other holder has let go ("cache_lock").
class RunLock {
 public:
  explicit RunLock(const std::filesystem::path& file);
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock();

 private:
  int fd_ = -1;
};

}  // namespace orv::updates
