/*
 * Hashes a file with OpenSSL's EVP interface in blocks of 65,536 bytes, so memory use does not
 * grow with the file. The context is freed on every path, including the throws.
 */
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "orv/setup/failure.h"
#include "orv/setup/payload.h"

namespace orv::setup {

namespace {

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

} // namespace

std::string checksum(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("package");
    const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw Failure("checksum");
    std::vector<char> block(65536);
    while (true) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got > 0 && EVP_DigestUpdate(context.get(), block.data(), got) != 1) throw Failure("checksum");
        // Tested only after hashing, because the last, short read sets the stream's fail state yet
        // still delivers bytes.
        if (!in) break;
    }
    // Only reaching the end of the file counts as success; a digest of a partly read file must not
    // be returned.
    if (in.bad() || !in.eof()) throw Failure("checksum");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32) throw Failure("checksum");
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High four bits first, so byte 0x0a becomes "0a".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

} // namespace orv::setup
