// The download command: curl over HTTPS only, redirects refused, with a
// connection limit, a total time limit and a size limit.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "orv/updates/failure.h"
#include "orv/updates/native.h"
#include "orv/updates/package.h"

namespace orv::updates {

void fetch(std::string_view url, int destination, std::uint64_t size_limit, std::uint32_t time_limit) {
  // curl writes to its standard output, the file the updater opened itself:
  // curl never opens a path, so nothing in the cache can redirect it.
  const int result = native::run({"/usr/bin/curl", "--fail", "--silent", "--show-error", "--location", "--proto",
                                  "=https", "--proto-redir", "=https", "--max-redirs", "0", "--connect-timeout",
                                  "15", "--max-time", std::to_string(time_limit), "--max-filesize",
                                  std::to_string(size_limit), "--output", "-", std::string(url)},
                                 nullptr, native::Streams{.output = destination});
  if (result != 0) throw Failure("network");
  struct stat status {};
  if (::fstat(destination, &status) != 0) throw std::system_error(errno, std::generic_category(), "download");
  if (static_cast<std::uint64_t>(status.st_size) > size_limit) throw Failure("download_size");
}

}  // namespace orv::updates
