// The package check: size and digest first, then the Debian control fields.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orv/updates/cache_files.h"
#include "orv/updates/failure.h"
#include "orv/updates/native.h"
#include "orv/updates/package.h"

namespace orv::updates {

void verify(const Release& release, int package) {
  struct stat status {};
  if (package < 0 || ::fstat(package, &status) != 0 || !S_ISREG(status.st_mode)) throw Failure("checksum");
  if (static_cast<std::uint64_t>(status.st_size) != release.bytes || digest(package) != release.sha256) {
    throw Failure("checksum");
  }

  // dpkg-deb reads the checked file itself, not whatever a path names now.
  std::string fields_text;
  const int result = native::run({"/usr/bin/dpkg-deb", "-f", "/dev/stdin", "Package", "Version", "Architecture"},
                                 &fields_text, native::Streams{.input = package});
  const std::string expected = "Package: orv-stream-host\nVersion: " + release.version +
                               "\nArchitecture: " + release.architecture + "\n";
  if (result != 0 || fields_text != expected) throw Failure("package_identity");
}

void verify(const Release& release, const std::filesystem::path& package) {
  const File file(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  verify(release, file.get());
}

}  // namespace orv::updates
