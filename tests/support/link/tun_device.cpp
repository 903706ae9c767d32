/*
 * Makes a TUN device from a thread inside the target namespace, then has the ip program give it
 * addresses and bring it up. The device lives as long as its descriptor is open, so closing that
 * is all the cleanup it needs.
 */
#include "tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "network_namespace.h"

namespace orv::link {

TunDevice::TunDevice(const std::string& namespace_name, const std::string& device_name, const std::string& address,
                     const std::string& peer_address)
    : name_(device_name) {
  // IFNAMSIZ counts the closing zero. A longer name would be cut by the strncpy below, and the ip
  // commands would then look for a device that does not exist.
  if (device_name.size() >= IFNAMSIZ) throw std::runtime_error("the device name " + device_name + " is too long");
  // The device belongs to the namespace of the thread that makes it.
  run_in_namespace(namespace_name, [&] {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
      const int error = errno;
      throw std::runtime_error(std::string("cannot open /dev/net/tun: ") + std::strerror(error) +
                               (error == ENOENT || error == ENODEV ? " (no TUN support: load the tun module)"
                                : error == EACCES || error == EPERM ? " (needs root: CAP_NET_ADMIN)"
                                                                    : ""));
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, device_name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("cannot make the TUN device " + device_name + ": " + std::strerror(error) +
                               (error == EPERM ? " (needs root: CAP_NET_ADMIN)" : ""));
    }
    // No IPv6 on it: the link carries only what the test sends (no neighbour
    // discovery of its own). /proc/sys/net is the calling thread's namespace.
    std::ofstream("/proc/sys/net/ipv6/conf/" + device_name + "/disable_ipv6") << "1\n";
  });
  try {
    // A /32 with a peer routes just the other end's address into the device, not a whole subnet.
    run_ip({"-n", namespace_name, "addr", "add", address + "/32", "peer", peer_address + "/32", "dev", device_name});
    // Brought up last, once its address is set.
    run_ip({"-n", namespace_name, "link", "set", device_name, "up"});
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orv::link
