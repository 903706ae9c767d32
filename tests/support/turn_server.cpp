/*
 * Starts a coturn process and holds the constructor until the server answers a STUN request,
 * exits, or about ten seconds pass. The three constructors differ in where the program starts,
 * where the probe runs and which login arguments are passed; launch does the rest through the two
 * functions they hand it. A server that does not come up raises no exception here and leaves
 * ready_ false, so a test has to ask ready() before relying on it.
 */
#include "turn_server.h"

#include "child_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

namespace orv::test {
namespace {

// Sends one STUN binding request to the server and waits up to `limit` for a
// success response with the same transaction id.
bool answers_stun(const std::string& address, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The whole limit goes into the microseconds field, which must stay below 1,000,000, so it has
  // to be under one second; 200 ms becomes 200,000.
  timeval timeout{0, static_cast<suseconds_t>(limit.count() * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(TurnServer::port);
  if (::inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) {
    ::close(fd);
    return false;
  }
  std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  // Bytes 8 to 19 form the transaction id, here 56 to 133 in steps of 7, which the response must
  // repeat.
  for (std::size_t i = 8; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
  bool answered = false;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server) ==
      static_cast<ssize_t>(request.size())) {
    std::array<std::uint8_t, 512> response{};
    const auto got = ::recv(fd, response.data(), response.size(), 0);
    // On a timeout recv returns -1, so the length test comes first and stops the zeroed buffer
    // from being compared.
    answered = got >= 20 && response[0] == 0x01 && response[1] == 0x01 &&
               std::memcmp(response.data() + 8, request.data() + 8, 12) == 0;
  }
  ::close(fd);
  return answered;
}

// The long-term credential mechanism with its one test user.
const std::vector<std::string> test_user = {"-n", "--lt-cred-mech", "--user",
                                            std::string(TurnServer::user) + ":" + TurnServer::password};

}  // namespace

TurnServer::TurnServer(SplitNetwork& network) : address_(SplitNetwork::host_address) {
  launch([&](const std::vector<std::string>& command) { return network.start_in_host(command); },
         [&](const std::function<void()>& work) { network.in_player(work); }, test_user);
}

TurnServer::TurnServer(const std::string& address) : address_(address) {
  launch(start_program, [](const std::function<void()>& work) { work(); }, test_user);
}

TurnServer::TurnServer(SplitNetwork& network, const AuthSecret& secret) : address_(SplitNetwork::host_address) {
  launch([&](const std::vector<std::string>& command) { return network.start_in_host(command); },
         [&](const std::function<void()>& work) { network.in_player(work); },
         {"-c", secret.config_file, "--use-auth-secret"});
}

void TurnServer::launch(const Start& start, const Probe& probe_from, const std::vector<std::string>& authentication) {
  std::vector<std::string> command = {"turnserver"};
  command.insert(command.end(), authentication.begin(), authentication.end());
  command.insert(command.end(), {"--listening-ip", address_, "--relay-ip", address_, "--listening-port",
                                 std::to_string(port), "--min-port", "49152", "--max-port", "49400", "--realm",
                                 "orv.test", "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log", "--log-file",
                                 "/dev/null", "--no-software-attribute"});
  pid_ = start(command);
  if (pid_ <= 0) return;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // There is no sleep in this loop: an unanswered request blocks for up to 200 ms, which paces the
  // attempts.
  while (!ready_ && std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: it will not answer
      // waitpid has reaped the child and its number may be reused, so the destructor must not get
      // it.
      pid_ = -1;
      return;
    }
    probe_from([&] { ready_ = answers_stun(address_, std::chrono::milliseconds(200)); });
  }
}

TurnServer::~TurnServer() { stop_program(pid_); }

nlohmann::json TurnServer::ice_server() const {
  // The name and password are those in test_user, so the entry fits a server started with that
  // user.
  return {{"urls", {"turn:" + address_ + ":" + std::to_string(port) + "?transport=udp"}},
          {"username", user},
          {"credential", password}};
}

}  // namespace orv::test
