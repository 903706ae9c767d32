#include "orv/setup/staging.h"

#include <stdlib.h>

#include <string>
#include <system_error>
#include <vector>

#include "orv/setup/failure.h"

namespace orv::setup {

void Staging::create(const std::string& pattern) {
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw Failure("space");
    path_ = name.data();
}

Staging::~Staging() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace orv::setup
