/*
 * Supplies the updater tests with throwaway files, packages, certificates and helper processes.
 * External tools go through must_run, which turns a failing exit into an exception, so callers can
 * use the result without checking it. NetworkNamespace and Service each fork a child and hold the
 * write end of a pipe it reads; their destructors close that end to let the child finish, then
 * reap it. A Service given a namespace joins it through its /proc path, so the namespace object
 * must be alive when the Service is constructed.
 */
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orv/updates/native.h"

namespace orv::updates::testing {

// The name is a writable array because mkdtemp replaces the X characters in place. It creates the
// directory with mode 0700; the wider mode lets commands running as another user enter it.
TempDir::TempDir() {
  char name[] = "/tmp/orv-updates-test-XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
  path_ = name;
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

TempDir::~TempDir() {
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An empty file gives an empty string: inserting an empty buffer sets the fail bit on the text
// stream, which is deliberately of no consequence here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The exception carries the command line, status and captured output, and googletest reports it as
// a failure of the running test. A program that cannot be started arrives here as -1.
std::string must_run(const std::vector<std::string>& arguments) {
  std::string output;
  const int status = native::run(arguments, &output);
  if (status != 0) {
    std::string line;
    for (const auto& argument : arguments) line += argument + " ";
    throw std::runtime_error(line + "exited with " + std::to_string(status) + ": " + output);
  }
  return output;
}

// Lays out the file tree dpkg-deb expects and packs it. The tree and the .deb are named by
// package, version and architecture only, so variants that differ just in release or preinst need
// separate directories.
fs::path build_package(const fs::path& directory, const std::string& package, const std::string& version,
                       const std::string& architecture, const std::string& release, const std::string& preinst) {
  const fs::path tree = directory / ("tree-" + package + "-" + version + "-" + architecture);
  write_file(tree / "DEBIAN/control", "Package: " + package + "\nVersion: " + version +
                                          "\nArchitecture: " + architecture +
                                          "\nMaintainer: ORV Stream tests <tests@localhost>\n"
                                          "Description: updater test package\n");
  write_file(tree / "usr/share/orv-stream-host/release", release.empty() ? version + "\n" : release);
  if (!preinst.empty()) {
    write_file(tree / "DEBIAN/preinst", "#!/bin/sh\n" + preinst + "\n");
    // dpkg-deb rejects maintainer scripts that are not executable, so the mode must be set before
    // the build.
    fs::permissions(tree / "DEBIAN/preinst", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                 fs::perms::others_read | fs::perms::others_exec);
  }
  const fs::path deb = directory / (package + "_" + version + "_" + architecture + ".deb");
  // The --root-owner-group option records root as owner of the packed files, so the build does not
  // need to run as root.
  must_run({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", tree.string(), deb.string()});
  return deb;
}

// Creates a self-signed CA, then a server key with a signing request, and finally signs that
// request with the CA. The steps depend on the files of the ones before.
Certificates make_certificates(const fs::path& directory, const std::string& host) {
  Certificates made{directory / "ca.pem", directory / "server.pem", directory / "server.key"};
  const std::string openssl = "/usr/bin/openssl";
  const fs::path ca_key = directory / "ca.key";
  const fs::path request = directory / "server.csr";
  const fs::path extensions = directory / "server.ext";
  const bool address = host.find_first_not_of("0123456789.") == std::string::npos;
  write_file(extensions, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" +
                             std::string(address ? "IP:" : "DNS:") + host + "\n");
  must_run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key.string(), "-out", made.ca.string(), "-days", "2", "-subj", "/CN=ORV updater test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  must_run({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            made.key.string(), "-out", request.string(), "-subj", "/CN=" + host});
  // The extensions come from a file at signing time, since openssl x509 does not copy them from
  // the request by default.
  must_run({openssl, "x509", "-req", "-in", request.string(), "-CA", made.ca.string(), "-CAkey", ca_key.string(),
            "-CAcreateserial", "-out", made.certificate.string(), "-days", "2", "-extfile", extensions.string()});
  fs::permissions(made.ca, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
  return made;
}

// Forks a holder process that moves into a new namespace, brings up its loopback interface and
// reports 'y' or 'n' over one pipe, then blocks on the other. A refused namespace leaves pid_ at
// -1, so valid() is false; only a failing pipe or fork throws.
NetworkNamespace::NetworkNamespace() {
  int ready[2];
  int hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(hold, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  // The child must close its own copy of the hold pipe's write end, or its read below would never
  // see end of file.
  if (child == 0) {
    // Only async-signal-safe calls: the test process may have threads.
    ::close(ready[0]);
    ::close(hold[1]);
    char verdict = 'n';
    if (::unshare(CLONE_NEWNET) == 0) {
      const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ifreq request{};
      std::memcpy(request.ifr_name, "lo", 3);
      // The current flags are read first so that adding IFF_UP keeps the others; loopback starts
      // out down in a new namespace.
      if (sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(sock, SIOCSIFFLAGS, &request) == 0) verdict = 'y';
      }
    }
    (void)!::write(ready[1], &verdict, 1);
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // Starting from 'n' makes a child that dies without reporting count as a failure, because read
  // then returns 0 and leaves the byte alone.
  char verdict = 'n';
  while (::read(ready[0], &verdict, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  hold_ = hold[1];
  if (verdict == 'y') {
    pid_ = child;
  } else {
    ::close(hold_);
    hold_ = -1;
    int status;
    ::waitpid(child, &status, 0);
  }
}

// The order matters: the holder exits only after end of file on its pipe, so waiting before
// closing would block forever.
NetworkNamespace::~NetworkNamespace() {
  if (hold_ >= 0) ::close(hold_);
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Starts the script with its standard input and output on pipes and waits for a first line such as
// "port 40123". The address and port are passed on only when a network is given too.
Service::Service(const fs::path& docroot, const Certificates& certificates, const fs::path& log,
                 const NetworkNamespace* network, const std::string& address, int port) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string script = ORV_UPDATE_SERVICE_SCRIPT;
  std::vector<std::string> arguments{"/usr/bin/python3",           script,
                                     docroot.string(),             certificates.certificate.string(),
                                     certificates.key.string(),    log.string()};
  if (network && !address.empty()) {
    arguments.push_back(address);
    arguments.push_back(std::to_string(port));
  }
  // Opened before the fork so that a failure can be thrown in the parent.
  const int namespace_file = network ? ::open(network->path().c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (network && namespace_file < 0) throw std::runtime_error("cannot open " + network->path());
  // The pointers refer into the strings of arguments, which must not change from here on. Building
  // the list before the fork spares the child any allocation.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The namespace must be joined before exec so that the script's sockets belong to it. The dup2
    // calls that follow clear close-on-exec on descriptors 0 and 1, while the original pipe ends
    // close at exec.
    if (namespace_file >= 0 && ::setns(namespace_file, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (namespace_file >= 0) ::close(namespace_file);
  input_ = to_child[1];
  if (pid_ < 0) throw std::runtime_error("fork failed");

  std::string line;
  char byte;
  while (::read(from_child[0], &byte, 1) == 1 && byte != '\n') line.push_back(byte);
  ::close(from_child[0]);
  // A child that failed before printing gives end of file and an empty line, which ends up here.
  // The reading end is already closed, so the script cannot use standard output after its first
  // line.
  if (line.rfind("port ", 0) != 0) throw std::runtime_error("update service did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

// Closing the input is the signal to stop; the wait lasts until the script has ended.
Service::~Service() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Blocks until no other holder is left. The lock belongs to this open of the file, so a second
// DpkgLock in the same process would wait for the first forever. The kernel releases it on close,
// also when the test process dies.
DpkgLock::DpkgLock() {
  fd_ = ::open("/tmp/orv-dpkg-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock /tmp/orv-dpkg-tests.lock");
}

DpkgLock::~DpkgLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Once waitpid has returned the id is free, so the kernel may give it to a new process later.
std::string ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status;
  ::waitpid(child, &status, 0);
  return std::to_string(child);
}

std::string url_host(const std::string& url) {
  const auto start = url.find("://") + 3;
  const auto end = url.find_first_of(":/", start);
  return url.substr(start, end - start);
}

int url_port(const std::string& url) {
  const auto start = url.find("://") + 3;
  const auto end = url.find('/', start);
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > end) return 443;
  return std::stoi(url.substr(colon + 1, end - colon - 1));
}

// The URL must have a slash after the host; without one substr throws std::out_of_range.
std::string url_path(const std::string& url) {
  const auto start = url.find("://") + 3;
  return url.substr(url.find('/', start));
}

}  // namespace orv::updates::testing
