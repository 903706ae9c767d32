#include "line_channel.h"

#include "descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace orv::setup {

void write_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_all(STDOUT_FILENO, text); // if the wizard is gone, the exit status still tells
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
        if (line.size() == limit) return std::nullopt;
        line += c;
    }
}

} // namespace orv::setup
