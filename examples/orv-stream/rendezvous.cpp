#include "rendezvous.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orv::stream {
namespace {

// A file descriptor closed on every path.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::optional<sockaddr_in> socket_address(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  if (::inet_pton(AF_INET, endpoint.address.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

std::string address_text(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

bool wait_ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd entry{fd, events, 0};
  int result = 0;
  do {
    result = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (result < 0 && errno == EINTR);
  return result > 0;
}

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::optional<Endpoint> Endpoint::parse(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(port_text);
  Endpoint endpoint{text.substr(0, colon), static_cast<unsigned short>(port)};
  if (port == 0 || port > 65535 || !socket_address(endpoint)) return std::nullopt;
  return endpoint;
}

Rendezvous::Rendezvous(int fd) : fd_(fd) {
  sockaddr_in own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &own_size) == 0) own_ = address_text(own);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) peer_ = address_text(peer);
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Rendezvous::Rendezvous(Rendezvous&& other) noexcept
    : SignalLink(), fd_(std::exchange(other.fd_, -1)), own_(std::move(other.own_)), peer_(std::move(other.peer_)),
      buffer_(std::move(other.buffer_)) {}  // moved only before start_reading

Rendezvous::~Rendezvous() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Rendezvous> Rendezvous::accept_one(const Endpoint& at, std::chrono::milliseconds limit,
                                                 std::string& problem) {
  const auto address = socket_address(at);
  Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.fd < 0) return problem = system_error("socket"), std::nullopt;
  const int on = 1;
  ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return problem = system_error(("bind " + at.address + ":" + std::to_string(at.port)).c_str()), std::nullopt;
  }
  if (::listen(listener.fd, 1) != 0) return problem = system_error("listen"), std::nullopt;
  if (!wait_ready(listener.fd, POLLIN, limit)) return problem = "no Player connected in time", std::nullopt;
  Descriptor connection(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.fd < 0) return problem = system_error("accept"), std::nullopt;
  return Rendezvous(connection.release());
}

std::optional<Rendezvous> Rendezvous::connect_to(const Endpoint& to, std::chrono::milliseconds limit,
                                                 std::string& problem) {
  const auto address = socket_address(to);
  const auto end = std::chrono::steady_clock::now() + limit;
  // The Host may not listen yet: retry a refused connection until the limit.
  while (true) {
    Descriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connection.fd < 0) return problem = system_error("socket"), std::nullopt;
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      return Rendezvous(connection.release());
    }
    problem = system_error(("connect " + to.address + ":" + std::to_string(to.port)).c_str());
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool Rendezvous::send(const nlohmann::json& message) {
  const auto line = message.dump() + "\n";
  std::lock_guard lock(send_mutex_);
  std::size_t written = 0;
  while (written < line.size()) {
    const auto result = ::send(fd_, line.data() + written, line.size() - written, MSG_NOSIGNAL);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return false;
    written += static_cast<std::size_t>(result);
  }
  return true;
}

std::optional<std::string> Rendezvous::read_line(int timeout_ms) {
  char chunk[16384];
  while (true) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      auto line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (buffer_.size() > max_line) return std::nullopt;
    if (timeout_ms >= 0 && !wait_ready(fd_, POLLIN, std::chrono::milliseconds(timeout_ms))) return std::nullopt;
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::optional<nlohmann::json> Rendezvous::receive(std::chrono::milliseconds limit) {
  const auto line = read_line(static_cast<int>(limit.count()));
  if (!line) return std::nullopt;
  auto message = nlohmann::json::parse(*line, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  return message;
}

void Rendezvous::start_reading(std::function<void(const nlohmann::json*)> handler) {
  handler_ = std::move(handler);
  reader_ = std::thread([this] { read_loop(); });
}

void Rendezvous::read_loop() {
  while (const auto line = read_line(-1)) {
    const auto message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object()) break;  // a malformed line ends the rendezvous
    handler_(&message);
  }
  handler_(nullptr);
}

}  // namespace orv::stream
