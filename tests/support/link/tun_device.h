// A TUN device (IP packets, no extra header) made inside a named network
// namespace, with its address and its peer's, up. It goes away when the
// object does. The descriptor is non-blocking and may be used from any thread.
#pragma once

#include <string>

namespace orv::link {

class TunDevice {
 public:
  // Throws std::runtime_error, saying why, when it cannot be made.
  TunDevice(const std::string& namespace_name, const std::string& device_name, const std::string& address,
            const std::string& peer_address);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace orv::link
