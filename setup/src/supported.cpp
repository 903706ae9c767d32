/*
 * Decides whether the package fits this machine: it must be x86_64, and its os-release file must
 * name Debian or Ubuntu in ID or ID_LIKE.
 */
#include <sys/utsname.h>

#include <sstream>

#include "orv/setup/files.h"
#include "orv/setup/system.h"

namespace orv::setup {

namespace {

// Compares whole words: the quoted value "ubuntu debian" is split into two words and matches,
// while "debianish" does not.
bool names_debian_family(std::string value) {
    for (char& c : value)
        if (c == '"' || c == '\'') c = ' ';
    std::istringstream words(value);
    std::string word;
    while (words >> word)
        if (word == "ubuntu" || word == "debian") return true;
    return false;
}

} // namespace

bool supported(std::string_view machine, const std::filesystem::path& os_release) {
    if (machine != "x86_64") return false;
    const std::string text = read(os_release, 16384);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line feed; `start` then moves past the end and the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        // Matching at the start of the line keeps out keys such as VERSION_ID.
        if (line.starts_with("ID=") || line.starts_with("ID_LIKE=")) {
            if (names_debian_family(std::string(line.substr(line.find('=') + 1)))) return true;
        }
        start = end + 1;
    }
    return false;
}

bool supported() {
    utsname name{};
    if (uname(&name) != 0) return false;
    return supported(name.machine, "/etc/os-release");
}

} // namespace orv::setup
