/*
 * Writes and reads single lines directly on descriptors, and rewrites outside text so that it
 * stays one line and cannot pass for a protocol line. No stdio buffer sits in between, so nothing
 * is held back on output or read ahead on input.
 */
#include "line_channel.h"

#include "descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace orv::setup {

namespace {

constexpr std::string_view protocol_prefix = "ORV-SETUP:";

void append_escape(std::string& text, unsigned char byte) {
    static constexpr char hex[] = "0123456789abcdef";
    text += "\\x";
    text += hex[byte >> 4];
    text += hex[byte & 15];
}

} // namespace

bool write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    return write_all(STDOUT_FILENO, text);
}

std::string escaped(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // For example "ORV-SETUP:x" becomes "\x4fRV-SETUP:x", which no longer starts with the
        // prefix; the same text further along a line is left alone.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f || (i == 0 && text.starts_with(protocol_prefix)))
            append_escape(safe, byte);
        else
            safe += static_cast<char>(byte);
    }
    return safe;
}

std::optional<std::string> read_line(std::size_t limit) { return read_line(STDIN_FILENO, limit); }

std::optional<std::string> read_line(int descriptor, std::size_t limit) {
    std::string line;
    while (true) {
        char c = 0;
        const ssize_t got = ::read(descriptor, &c, 1); // byte by byte: nothing beyond the line is consumed
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        // Tested after the line feed, so a line of exactly `limit` bytes still passes: with limit
        // 5, "APPLY" is accepted and a sixth byte is not.
        if (line.size() == limit) return std::nullopt;
        line += c;
    }
}

} // namespace orv::setup
