// SHA-256 of a file through OpenSSL's EVP interface.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "orv/updates/cache_files.h"
#include "orv/updates/failure.h"
#include "orv/updates/package.h"

namespace orv::updates {

// Hashes from byte 0 with pread, so the descriptor's own position neither matters nor moves;
// download() can pass the one curl has just written through.
std::string digest(int file) {
  if (file < 0) throw Failure("cache_read");
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Failure("checksum");

  std::vector<char> block(65536);
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(file, block.data(), block.size(), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Failure("cache_read");
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1) throw Failure("checksum");
    // Advances by what was really read, so short reads lose nothing: 70000 bytes may come as
    // 65536, then 4464, then 0 to end.
    offset += got;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), sum, &length) != 1 || length != 32) throw Failure("checksum");

  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, in lower case: byte 0x3f becomes "3f". Callers compare the text exactly, so
    // case matters.
    text.push_back(hex[sum[i] >> 4]);
    text.push_back(hex[sum[i] & 15]);
  }
  return text;
}

std::string digest(const std::filesystem::path& file) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  const File opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return digest(opened.get());
}

}  // namespace orv::updates
