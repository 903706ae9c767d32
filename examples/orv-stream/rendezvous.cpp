/*
 * Carries JSON objects as newline-ended lines over a nonblocking TCP socket. connect_to yields a
 * connected object; its owner may then exchange messages directly with send and receive, and later
 * call start_reading, after which a thread owns the reading side and passes messages to the
 * handler. Both ways of reading share read_line and its buffer, which has no lock, so receive must
 * not be used once the thread runs. Senders share a mutex that keeps lines whole, and the
 * destructor ends the thread by shutting the socket down.
 */
#include "rendezvous.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "socket_wait.h"

namespace orv::stream {
namespace {

using Clock = std::chrono::steady_clock;

std::string address_text(const sockaddr_in& address) {
  // Zeroed so that a failed conversion gives an empty string.
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

std::string system_error(const std::string& what, int number) { return what + ": " + std::strerror(number); }

}  // namespace

std::optional<Endpoint> Endpoint::parse(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const auto port_text = text.substr(colon + 1);
  // Five digits at most keep stoul from overflowing; 99999 still passes here and is refused by the
  // range check below.
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(port_text);
  Endpoint endpoint{text.substr(0, colon), static_cast<unsigned short>(port)};
  // The range is checked on the wide value because the cast above wraps: 70000 would have become
  // port 4464.
  if (port == 0 || port > 65535 || !socket_address(endpoint.address, endpoint.port)) return std::nullopt;
  return endpoint;
}

std::string message_type(const nlohmann::json& message) {
  if (!message.is_object()) return "";
  const auto found = message.find("type");
  return found != message.end() && found->is_string() ? found->get<std::string>() : "";
}

// Takes ownership of fd, which the destructor closes, and keeps a pointer to stop, which must
// therefore outlive this object. Nonblocking mode is what lets read_line do its waiting in
// wait_for, where limits and the stop apply, instead of inside recv.
Rendezvous::Rendezvous(int fd, const StopSignal& stop, std::string already_read)
    : fd_(fd), stop_(&stop), buffer_(std::move(already_read)) {
  sockaddr_in own{}, peer{};
  socklen_t own_size = sizeof own, peer_size = sizeof peer;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &own_size) == 0) own_ = address_text(own);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0) peer_ = address_text(peer);
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

// Leaves -1 behind so that the moved-from object's destructor neither shuts nor closes the socket.
// The handler, the thread and the send state are not carried over.
Rendezvous::Rendezvous(Rendezvous&& other) noexcept
    : SignalLink(), fd_(std::exchange(other.fd_, -1)), stop_(other.stop_), own_(std::move(other.own_)),
      peer_(std::move(other.peer_)), buffer_(std::move(other.buffer_)) {}  // moved only before start_reading

// The order matters: the shutdown wakes a reader waiting without a limit, the join waits until it
// no longer uses fd_, and only then may the number be closed and reused. Since it joins, the
// handler must not destroy this object from the reader thread.
Rendezvous::~Rendezvous() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Rendezvous> Rendezvous::connect_to(const Endpoint& to, std::chrono::milliseconds limit,
                                                 const StopSignal& stop, std::string& problem) {
  // Dereferenced below without a check, so the address must be one socket_address accepts, as
  // Endpoint::parse ensures.
  const auto address = socket_address(to.address, to.port);
  const auto end = Clock::now() + limit;
  const auto where = "connect " + to.address + ":" + std::to_string(to.port);
  // The Host may not listen yet: retry a refused connection until the limit.
  while (true) {
    Descriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (connection.fd < 0) return problem = system_error("socket", errno), std::nullopt;
    int failure = 0;
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      failure = errno;
      if (failure == EINPROGRESS) {
        switch (wait_for(connection.fd, POLLOUT, end, stop)) {
          // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded,
          // with 0 for a connection.
          case Waited::ready: {
            socklen_t size = sizeof failure;
            if (::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
            break;
          }
          case Waited::stopped:
            return problem = "stopped by the user", std::nullopt;
          case Waited::timed_out:
            return problem = "no answer from " + to.address + ":" + std::to_string(to.port) + " within " +
                             std::to_string(limit.count() / 1000) + " s",
                   std::nullopt;
        }
      }
    }
    if (failure == 0) return Rendezvous(connection.release(), stop);
    problem = system_error(where, failure);
    // A pause of up to 100 ms, cut short by the stop or the limit. Other connect errors are
    // retried like a refusal, each time on a new socket, and problem keeps the latest one if time
    // runs out.
    if (wait_for(-1, 0, std::min(end, Clock::now() + std::chrono::milliseconds(100)), stop) == Waited::stopped) {
      return problem = "stopped by the user", std::nullopt;
    }
    if (Clock::now() >= end) return std::nullopt;
  }
}

bool Rendezvous::send(const nlohmann::json& message) {
  const auto line = message.dump() + "\n";
  std::lock_guard lock(send_mutex_);
  if (broken_) return false;
  // One deadline covers the whole message, not each partial write, and it starts only after the
  // lock is obtained.
  const auto end = Clock::now() + send_limit;
  std::size_t written = 0;
  while (written < line.size()) {
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that could
    // end the process.
    const auto result = ::send(fd_, line.data() + written, line.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && errno == EINTR) continue;
    if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto waited = wait_for(fd_, POLLOUT, end, *stop_);
      if (waited == Waited::ready) continue;
      // Part of a line may be out: the connection cannot carry another.
      broken_ = true;
      send_problem_ = waited == Waited::stopped ? "stopped by the user"
                                                : "the other side stopped reading (nothing sent for " +
                                                      std::to_string(send_limit.count()) + " s)";
      ::shutdown(fd_, SHUT_RDWR);
    }
    return false;
  }
  return true;
}

std::string Rendezvous::send_problem() const {
  std::lock_guard lock(send_mutex_);
  return send_problem_;
}

// Returns the next line without its newline; bytes after it stay in buffer_ for the next call. A
// negative limit means no deadline.
std::optional<std::string> Rendezvous::read_line(std::chrono::milliseconds limit) {
  const bool bounded = limit.count() >= 0;
  const auto end = bounded ? Clock::now() + limit : Clock::time_point::max();
  char chunk[16384];
  while (true) {
    const auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      auto line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // Checked only while no newline is buffered, so reading grows the buffer to at most 524288 +
    // 16384 = 540672 bytes before giving up.
    if (buffer_.size() > max_line) return std::nullopt;
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return std::nullopt;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
    // The reader (unbounded) ends when the connection is shut down, not on the stop.
    static const StopSignal never;
    if (wait_for(fd_, POLLIN, end, bounded ? *stop_ : never) != Waited::ready) return std::nullopt;
  }
}

std::optional<nlohmann::json> Rendezvous::receive(std::chrono::milliseconds limit) {
  const auto line = read_line(limit);
  if (!line) return std::nullopt;
  // With exceptions turned off, a parse failure gives a discarded value, which the object check
  // then refuses along with arrays and plain values.
  auto message = nlohmann::json::parse(*line, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  return message;
}

void Rendezvous::start_reading(std::function<void(const nlohmann::json*)> handler) {
  // Stored before the thread starts, because the reader uses handler_ without a lock.
  handler_ = std::move(handler);
  reader_ = std::thread([this] { read_loop(); });
}

void Rendezvous::read_loop() {
  while (const auto line = read_line(std::chrono::milliseconds(-1))) {
    const auto message = nlohmann::json::parse(*line, nullptr, false);
    if (!message.is_object()) break;  // a malformed line ends the rendezvous
    handler_(&message);
  }
  handler_(nullptr);
}

}  // namespace orv::stream
