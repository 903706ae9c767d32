/*
 * Reads small files whole under a caller's limit and strips their line ends.
 */
#include "orv/setup/files.h"

#include <fstream>

#include "orv/setup/failure.h"

namespace orv::setup {

std::string read(const std::filesystem::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    char block[4096];
    while (in) {
        in.read(block, sizeof block);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        // The text never exceeds the limit, so the subtraction cannot wrap; at 16,384, four full
        // blocks pass and one more byte fails.
        if (got > limit - text.size()) throw Failure("file_size");
        text.append(block, got);
    }
    return text;
}

std::string trim_line_end(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

} // namespace orv::setup
