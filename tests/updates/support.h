// Shared pieces of the updater tests: scratch directories, real Debian
// packages, the test CA and the loopback HTTPS update service.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orv::updates::testing {

namespace fs = std::filesystem;

// A scratch directory under /tmp (mode 0755), removed with its contents.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// Builds a .deb with dpkg-deb --build. It installs one file,
// /usr/share/orv-stream-host/release, holding `release` (the version and a
// line feed when empty); a non-empty `preinst` becomes its preinst script.
fs::path build_package(const fs::path& directory, const std::string& package, const std::string& version,
                       const std::string& architecture, const std::string& release = "",
                       const std::string& preinst = "");

// Runs a program through the process runner and fails the test when it does
// not exit with 0; returns its output.
std::string must_run(const std::vector<std::string>& arguments);

// A CA and a server certificate for host (a DNS name or an IPv4 address).
struct Certificates {
  fs::path ca;
  fs::path certificate;
  fs::path key;
};
Certificates make_certificates(const fs::path& directory, const std::string& host);

// A private network namespace with only its loopback interface, up; it
// lives as long as the object. Not `valid` where namespaces are not permitted.
class NetworkNamespace {
 public:
  NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace();
  bool valid() const { return pid_ > 0; }
  // The namespace as a file ("/proc/PID/ns/net") for setns.
  std::string path() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;  // the holder process lives until this closes
};

// The update service script, running until the object is destroyed: an HTTPS
// proxy on a free loopback port, inside `network` when one is given; with an
// address and a port as well, the service itself listening there.
class Service {
 public:
  Service(const fs::path& docroot, const Certificates& certificates, const fs::path& log,
          const NetworkNamespace* network = nullptr, const std::string& address = "", int port = 0);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
};

// The exclusive lock that every test running dpkg or apt-get holds.
class DpkgLock {
 public:
  DpkgLock();
  DpkgLock(const DpkgLock&) = delete;
  DpkgLock& operator=(const DpkgLock&) = delete;
  ~DpkgLock();

 private:
  int fd_ = -1;
};

// The id of a process that has ended and been reaped.
std::string ended_pid();

// Host and path of an https URL ("https://h:1/a/" gives "h" and "/a/").
std::string url_host(const std::string& url);
std::string url_path(const std::string& url);
// Port of an https URL (443 unless it names one).
int url_port(const std::string& url);

}  // namespace orv::updates::testing
