// A named network namespace (as `ip netns add` makes it, under /run/netns)
// made by the test and removed with it, and work run inside one. Needs root.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orv::link {

// Runs `work` on a new thread inside the named namespace and waits for it;
// sockets and devices it makes belong to that namespace, and threads it starts
// stay there. Throws std::runtime_error, saying why, when it cannot enter.
void run_in_namespace(const std::string& name, const std::function<void()>& work);

// Runs `ip ARGS…`; throws std::runtime_error naming the command on failure.
void run_ip(const std::vector<std::string>& args);

// Throws std::runtime_error with a clear reason when this process cannot make
// namespaces and TUN devices (not root, no /dev/net/tun, no ip program).
void check_privileges();

class NetworkNamespace {
 public:
  // Makes the namespace `name` with its loopback up (a stale one of that name
  // is removed first). Throws std::runtime_error, saying why, on failure.
  explicit NetworkNamespace(std::string name);
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  const std::string& name() const { return name_; }
  void run(const std::function<void()>& work) const { run_in_namespace(name_, work); }

 private:
  std::string name_;
};

}  // namespace orv::link
