#pragma once
// The applier's private copy of the package.
#include <filesystem>

namespace orv::setup {

// Owns a staging directory made from "/var/tmp/orv-stream-setup-XXXXXX"
// (mode 0700) and removes it with everything in it when it goes out of scope,
// on success and failure alike.
class Staging {
public:
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging();

    // Creates the directory from a template ending in "XXXXXX"; fails with
    // "space" when that is not possible.
    void create(const std::string& pattern = "/var/tmp/orv-stream-setup-XXXXXX");
    // Empty until `create` succeeded.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace orv::setup
