// The download command: curl over HTTPS only, redirects refused, with a
// connection limit, a total time limit and a size limit.
#include <string>

#include "orv/updates/failure.h"
#include "orv/updates/native.h"
#include "orv/updates/package.h"

namespace orv::updates {

void fetch(std::string_view url, const std::filesystem::path& destination, std::uint64_t size_limit,
           std::uint32_t time_limit) {
  // curl opens its output without refusing a symbolic link; a leftover entry
  // (a partial download, or a link planted before the directory became
  // private) is removed so the download always lands in a fresh file.
  std::filesystem::remove(destination);
  const int result = native::run({"/usr/bin/curl", "--fail", "--silent", "--show-error", "--location", "--proto",
                                  "=https", "--proto-redir", "=https", "--max-redirs", "0", "--connect-timeout",
                                  "15", "--max-time", std::to_string(time_limit), "--max-filesize",
                                  std::to_string(size_limit), "--output", native::utf8(destination),
                                  std::string(url)});
  if (result != 0) throw Failure("network");
  if (std::filesystem::file_size(destination) > size_limit) throw Failure("download_size");
}

}  // namespace orv::updates
