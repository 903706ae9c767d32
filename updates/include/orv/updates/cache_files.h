// The updater's cache directory, opened once and used only through its
// descriptor: the atomic writer, the bounded reader and the run lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::updates {

// One open descriptor; closed when it goes out of scope.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded.
  bool close();

 private:
  int fd_ = -1;
};

// A cache directory. It is opened once, refusing a symbolic link, and every
// later step names its files relative to that descriptor, so replacing the
// directory or a folder above it afterwards redirects nothing. A file in it
// counts only when it is a regular file owned by this process's user;
// anything else (a link, a named pipe, a device, another user's file) is
// treated as absent and never opened for reading or writing through.
class CacheDirectory {
 public:
  // Opens `path` and makes it private: fails with "cache_path" when it is no
  // directory or a symbolic link, and with "cache_permissions" when it is not
  // owned by this process's user or its mode cannot be set to 0700.
  explicit CacheDirectory(const std::filesystem::path& path);

  int descriptor() const { return directory_.get(); }

  // The file opened read-only when it is a regular file of this user; an
  // invalid File otherwise. Opening never blocks and never follows a link.
  File open_regular(std::string_view name) const;
  // The whole text of a file of at most 16,384 bytes ("cache_read" when it is
  // absent in the sense above or unreadable, "metadata_size").
  std::string read(std::string_view name) const;
  // Like `read`, but nothing when the file is absent in the sense above.
  std::optional<std::string> read_if_present(std::string_view name) const;
  // Writes text to name + ".tmp" (created afresh, mode 0600) and renames it
  // over name ("cache_write"; a failing rename is a file-system error).
  void write(std::string_view name, std::string_view text) const;
  // A new empty file of mode 0600 open for reading and writing, after removing whatever
  // entry had the name ("cache_write").
  File create(std::string_view name) const;
  // Removes the entry if there is one (a file-system error otherwise).
  void remove(std::string_view name) const;
  // Renames an entry (a file-system error when that fails).
  void rename(std::string_view from, std::string_view to) const;

 private:
  std::filesystem::path path_;  // for messages only
  File directory_;
};

// An exclusive flock on "process.lock" in a cache directory (opened
// read-write, created with mode 0600, never through a link, and only when it
// is a regular file of this user), held while the object lives. Blocks until
// every other holder has let go ("cache_lock").
class RunLock {
 public:
  explicit RunLock(const CacheDirectory& directory);
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

 private:
  File file_;
};

}  // namespace orv::updates
