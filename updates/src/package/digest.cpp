// SHA-256 of a file through OpenSSL's EVP interface.
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <vector>

#include "orv/updates/failure.h"
#include "orv/updates/package.h"

namespace orv::updates {

std::string digest(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Failure("cache_read");

  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Failure("checksum");

  std::vector<char> block(65536);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(got)) != 1) {
      throw Failure("checksum");
    }
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), sum, &length) != 1 || length != 32) throw Failure("checksum");
  if (in.bad()) throw Failure("cache_read");

  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[sum[i] >> 4]);
    text.push_back(hex[sum[i] & 15]);
  }
  return text;
}

}  // namespace orv::updates
