#include "orv/setup/system.h"
#include "orv/setup/files.h"
#include "orv/updates/native.h"

namespace orv::setup {

PackageState installed() {
    std::string output;
    // The exit status is of no interest: an unknown package prints an error
    // text without a tab.
    orv::updates::native::run(
        {"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status}\t${Version}", std::string(host_package)},
        &output);
    const auto tab = output.find('\t');
    if (tab == std::string::npos) return {};
    return {output.substr(0, tab), trim_line_end(output.substr(tab + 1))};
}

int compare(const std::string& a, const std::string& b) {
    std::string output; // captured and dropped, so nothing reaches the caller's terminal
    if (orv::updates::native::run({"/usr/bin/dpkg", "--compare-versions", a, "lt", b}, &output) == 0)
        return -1;
    if (orv::updates::native::run({"/usr/bin/dpkg", "--compare-versions", a, "gt", b}, &output) == 0)
        return 1;
    return 0;
}

} // namespace orv::setup
