// The cache directory through its descriptor: atomic writes, bounded reads
// and the run lock.
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "orv/updates/cache_files.h"
#include "orv/updates/failure.h"
#include "orv/updates/feed.h"

namespace orv::updates {
namespace {

// A single write may take only part of the text, so the loop drops what was written and goes on
// with the rest. A result of zero counts as failure, which keeps the loop from spinning; empty
// text succeeds without a call.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Asks the open descriptor rather than the name, so the answer stays true of the file in use even
// if the directory entry is replaced.
bool own_regular_file(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

[[noreturn]] void system_failure(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The member is cleared before closing, so the destructor cannot close the same number again, even
// when the close fails. A File that holds nothing reports success.
bool File::close() {
  const int fd = fd_;
  fd_ = -1;
  return fd < 0 || ::close(fd) == 0;
}

CacheDirectory::CacheDirectory(const std::filesystem::path& path)
    : path_(path), directory_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
  if (!directory_.valid()) throw Failure("cache_path");
  struct stat status {};
  // Ownership is checked before the mode is changed, and the second fstat confirms that the change
  // took effect. The mask includes the set-id and sticky bits, so 01700 is refused as well.
  if (::fstat(directory_.get(), &status) != 0 || status.st_uid != ::geteuid() ||
      ::fchmod(directory_.get(), 0700) != 0 || ::fstat(directory_.get(), &status) != 0 ||
      (status.st_mode & 07777) != 0700) {
    throw Failure("cache_permissions");
  }
}

File CacheDirectory::open_regular(std::string_view name) const {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before its type could be
  // checked. The name is copied because a string_view need not end in a null byte.
  File file(::openat(directory_.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.valid() && !own_regular_file(file.get())) return File();
  return file;
}

std::optional<std::string> CacheDirectory::read_if_present(std::string_view name) const {
  const File file = open_regular(name);
  if (!file.valid()) return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t got = ::read(file.get(), block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Failure("cache_read");
    if (got == 0) return text;
    text.append(block, static_cast<std::size_t>(got));
    // Checked after each block, so at most 16,384 + 4,096 bytes are ever held. A file of exactly
    // 16,384 bytes passes; one byte more fails.
    if (text.size() > metadata_limit) throw Failure("metadata_size");
  }
}

std::string CacheDirectory::read(std::string_view name) const {
  auto text = read_if_present(name);
  if (!text) throw Failure("cache_read");
  return std::move(*text);
}

File CacheDirectory::create(std::string_view name) const {
  const std::string entry(name);
  // A leftover entry, possibly a link or a pipe planted by someone else, is
  // removed and the new file is created exclusively: a write can never be
  // redirected to another file.
  if (::unlinkat(directory_.get(), entry.c_str(), 0) != 0 && errno != ENOENT) throw Failure("cache_write");
  // O_EXCL makes the open fail if an entry reappears after the unlink above.
  File file(::openat(directory_.get(), entry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) throw Failure("cache_write");
  return file;
}

// The rename swaps the entry in one step, so a reader opens either the old text or the whole new
// one. A failure before it leaves the old file in place; a leftover temporary file is removed by
// the next write of that name.
void CacheDirectory::write(std::string_view name, std::string_view text) const {
  const std::string temporary = std::string(name) + ".tmp";
  File file = create(temporary);
  if (!write_all(file.get(), text)) throw Failure("cache_write");
  (void)::fchmod(file.get(), 0600);
  // Closing can report a write error that came late, so it has to succeed before the old file is
  // replaced.
  if (!file.close()) throw Failure("cache_write");
  rename(temporary, name);
}

void CacheDirectory::remove(std::string_view name) const {
  const std::string entry(name);
  if (::unlinkat(directory_.get(), entry.c_str(), 0) == 0 || errno == ENOENT) return;
  // Linux answers EISDIR when a directory is unlinked as a file. The second attempt removes only
  // an empty directory; otherwise its own errno is the one reported.
  if (errno == EISDIR && ::unlinkat(directory_.get(), entry.c_str(), AT_REMOVEDIR) == 0) return;
  system_failure("cannot remove " + (path_ / entry).string());
}

void CacheDirectory::rename(std::string_view from, std::string_view to) const {
  const std::string source(from);
  const std::string target(to);
  if (::renameat(directory_.get(), source.c_str(), directory_.get(), target.c_str()) != 0)
    system_failure("cannot rename " + (path_ / source).string() + " to " + (path_ / target).string());
}

RunLock::RunLock(const CacheDirectory& directory)
    : file_(::openat(directory.descriptor(), "process.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     0600)) {
  if (!file_.valid() || !own_regular_file(file_.get())) throw Failure("cache_lock");
  int locked;
  do {
    // The lock belongs to the open file, so closing file_ releases it. A wait broken by a signal
    // is started again.
    locked = ::flock(file_.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) throw Failure("cache_lock");
}

}  // namespace orv::updates
