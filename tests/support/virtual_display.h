// An Xvfb display of a test's own: started on a free display number, stopped
// with the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace orv::test {

class VirtualDisplay {
 public:
  // Starts "Xvfb -displayfd" with one screen of `screen` (e.g. "640x360x24");
  // throws std::runtime_error when it does not answer within 10 s.
  explicit VirtualDisplay(const std::string& screen = "1024x600x24");
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  ~VirtualDisplay();
  // ":N"
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace orv::test
