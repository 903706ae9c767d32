// Atomic writes, bounded reads and the run lock of the cache directory.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv/updates/cache_files.h"
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"

namespace orv::updates {
namespace {

// One owned descriptor; closed when it goes out of scope.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace

void write(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temporary = path.native() + ".tmp";
  // A leftover temporary entry, possibly a symbolic link planted by someone
  // else, is removed, and the new one is created exclusively: the write can
  // never be redirected to another file.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw Failure("cache_write");
  File file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) throw Failure("cache_write");
  if (!write_all(file.get(), text)) throw Failure("cache_write");
  if (!file.close()) throw Failure("cache_write");
  (void)::chmod(temporary.c_str(), 0600);
  std::filesystem::rename(temporary, path);
}

std::string read(const std::filesystem::path& path) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw Failure("cache_read");
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Failure("cache_read");
    if (got == 0) return text;
    text.append(block, static_cast<std::size_t>(got));
    if (text.size() > metadata_limit) throw Failure("metadata_size");
  }
}

RunLock::RunLock(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) throw Failure("cache_lock");
  int locked;
  do {
    locked = ::flock(fd_, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    ::close(fd_);
    fd_ = -1;
    throw Failure("cache_lock");
  }
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orv::updates
