// The package check: size and digest first, then the Debian control fields.
#include <sys/stat.h>

#include "orv/updates/failure.h"
#include "orv/updates/native.h"
#include "orv/updates/package.h"

namespace orv::updates {

void verify(const Release& release, const std::filesystem::path& package) {
  struct stat status {};
  if (::lstat(package.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) throw Failure("checksum");
  if (static_cast<std::uint64_t>(status.st_size) != release.bytes || digest(package) != release.sha256) {
    throw Failure("checksum");
  }

  std::string fields_text;
  const int result = native::run(
      {"/usr/bin/dpkg-deb", "-f", native::utf8(package), "Package", "Version", "Architecture"}, &fields_text);
  const std::string expected = "Package: orv-stream-host\nVersion: " + release.version +
                               "\nArchitecture: " + release.architecture + "\n";
  if (result != 0 || fields_text != expected) throw Failure("package_identity");
}

}  // namespace orv::updates
