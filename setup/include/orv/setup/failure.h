#pragma once
// Failures of the setup checks and the applier carry a short lower-case key
// ("package", "busy", ...) as their message; only the wizard turns keys into
// sentences.
#include <stdexcept>
#include <string>

namespace orv::setup {

class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& key) : std::runtime_error(key) {}
};

} // namespace orv::setup
