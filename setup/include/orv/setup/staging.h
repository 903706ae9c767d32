#pragma once
// The applier's private copy of the package.
#include <filesystem>
#include <string>

#include "orv/updates/privileged.h"

namespace orv::setup {

inline constexpr const char* staging_pattern = "/var/tmp/orv-stream-setup-XXXXXX";

// Owns a staging directory made from "/var/tmp/orv-stream-setup-XXXXXX"
// (mode 0700, locked while it lives so a sweep by another run leaves it
// alone) and removes it with everything in it when it goes out of scope, on
// success and failure alike.
class Staging {
public:
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Creates the directory from a template ending in "XXXXXX"; fails with
    // "space" when that is not possible.
    void create(const std::string& pattern = staging_pattern);
    // Empty until `create` succeeded.
    const std::filesystem::path& path() const { return directory_.path(); }

private:
    orv::updates::native::PrivateDirectory directory_;
};

} // namespace orv::setup
