// Updater failures: exceptions whose message is a short error key such as
// "metadata_format" or "checksum".
#pragma once

#include <stdexcept>
#include <string>

namespace orv::updates {

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& key) : std::runtime_error(key) {}
};

}  // namespace orv::updates
