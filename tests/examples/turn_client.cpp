/*
 * Builds STUN messages byte by byte, sends them over a connected UDP socket and turns each answer
 * into one number. Request writes the message, ask sends it and waits, read_response picks out the
 * fields used here, and outcome reduces them to 200, an error code or -1. TurnClient keeps the
 * socket, realm and nonce between calls. allocate has to come first, because refresh and permit
 * return -1 without sending anything while the nonce is empty.
 */
#include "turn_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace orv::test {
namespace {

constexpr std::uint16_t allocate_request = 0x0003;
constexpr std::uint16_t refresh_request = 0x0004;
constexpr std::uint16_t permission_request = 0x0008;
// The class bits are ORed onto a method: 0x0003 becomes 0x0103 for success and 0x0113 for an
// error.
constexpr std::uint16_t success_class = 0x0100;
constexpr std::uint16_t error_class = 0x0110;
constexpr std::uint16_t attribute_username = 0x0006;
constexpr std::uint16_t attribute_integrity = 0x0008;
constexpr std::uint16_t attribute_error_code = 0x0009;
constexpr std::uint16_t attribute_lifetime = 0x000d;
constexpr std::uint16_t attribute_peer = 0x0012;
constexpr std::uint16_t attribute_realm = 0x0014;
constexpr std::uint16_t attribute_nonce = 0x0015;
constexpr std::uint16_t attribute_transport = 0x0019;
constexpr std::uint32_t magic_cookie = 0x2112a442;

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// A STUN message being written: header, then attributes, each padded to four bytes.
struct Request {
  Bytes bytes;
  // Leaves a 20-byte header: type, a zero length that add and sign fill in later, the cookie and a
  // 12-byte id by which read_response recognises the answer.
  explicit Request(std::uint16_t type) {
    put16(bytes, type);
    put16(bytes, 0);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(magic_cookie >> shift));
    std::array<std::uint8_t, 12> id{};
    RAND_bytes(id.data(), static_cast<int>(id.size()));
    bytes.insert(bytes.end(), id.begin(), id.end());
  }
  // The attribute carries its unpadded size, while the message length counts the padding but not
  // the 20-byte header. Five bytes of text take 4 + 5 + 3 = 12 bytes. The size has to fit in 16
  // bits.
  void add(std::uint16_t type, const void* data, std::size_t size) {
    put16(bytes, type);
    put16(bytes, static_cast<std::uint16_t>(size));
    const auto* from = static_cast<const std::uint8_t*>(data);
    bytes.insert(bytes.end(), from, from + size);
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    set_length(bytes.size() - 20);
  }
  void add(std::uint16_t type, const std::string& text) { add(type, text.data(), text.size()); }
  void set_length(std::size_t length) {
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
  }
  // MESSAGE-INTEGRITY: HMAC-SHA1 with `key` over the message so far, its
  // length already counting this attribute.
  void sign(const Bytes& key) {
    // The 24 are the 4-byte attribute header and the 20-byte MAC that add appends below. A message
    // of 28 bytes is hashed with length 32, and add then sets the same 32 again. An attribute
    // added after this would change the hashed length, so signing comes last.
    set_length(bytes.size() - 20 + 24);
    std::array<std::uint8_t, 20> mac{};
    unsigned size = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), bytes.data(), bytes.size(), mac.data(), &size);
    add(attribute_integrity, mac.data(), mac.size());
  }
};

// What a response says: its type and the attributes read here.
struct Response {
  std::uint16_t type = 0;
  int error_code = 0;
  std::string realm, nonce;
};

std::optional<Response> read_response(const Bytes& request, const std::uint8_t* data, std::size_t size) {
  if (size < 20 || std::memcmp(data + 4, request.data() + 4, 16) != 0) return std::nullopt;  // cookie and id
  const std::size_t length = get16(data + 2);
  // A datagram shorter than its own header claims is refused, which keeps the reads below inside
  // data.
  if (20 + length > size) return std::nullopt;
  Response response;
  response.type = get16(data);
  for (std::size_t at = 20; at + 4 <= 20 + length;) {
    const auto type = get16(data + at);
    const std::size_t value_size = get16(data + at + 2);
    const auto* value = data + at + 4;
    if (at + 4 + value_size > 20 + length) return std::nullopt;
    const std::string text(reinterpret_cast<const char*>(value), value_size);
    // The hundreds digit is in the low three bits of byte 2 and the rest in byte 3: 4 and 1 give
    // 401.
    if (type == attribute_error_code && value_size >= 4) response.error_code = (value[2] & 7) * 100 + value[3];
    if (type == attribute_realm) response.realm = text;
    if (type == attribute_nonce) response.nonce = text;
    // Steps over the padding as well: a value of 5 bytes advances by 4 + 8 = 12.
    at += 4 + (value_size + 3) / 4 * 4;
  }
  return response;
}

// One request and its answer on the socket `fd`, connected to the server.
std::optional<Response> ask(int fd, const Request& request) {
  if (::send(fd, request.bytes.data(), request.bytes.size(), 0) != static_cast<ssize_t>(request.bytes.size())) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 1500> answer{};
  const auto got = ::recv(fd, answer.data(), answer.size(), 0);
  // A receive timeout ends here too, as recv then returns -1.
  if (got <= 0) return std::nullopt;
  return read_response(request.bytes, answer.data(), static_cast<std::size_t>(got));
}

Request allocation() {
  Request request(allocate_request);
  const std::uint8_t udp[4] = {17, 0, 0, 0};
  request.add(attribute_transport, udp, sizeof udp);
  return request;
}

// 200 for the success response to `method`, the error code of its error
// response, -1 for anything else.
int outcome(const std::optional<Response>& response, std::uint16_t method) {
  if (!response) return -1;
  if (response->type == (method | success_class)) return 200;
  // An error response without a readable code keeps error_code 0 and so falls through to -1.
  if (response->type == (method | error_class) && response->error_code > 0) return response->error_code;
  return -1;
}

// `request` with the long-term credentials (the challenge's realm and nonce)
// and signed with `key`; the outcome of its answer.
int signed_outcome(int fd, Request& request, std::uint16_t method, const std::string& username,
                   const std::string& realm, const std::string& nonce, const Bytes& key) {
  // The request is changed in place, so each Request goes through here once. Signing follows the
  // credentials because the MAC has to cover them.
  request.add(attribute_username, username);
  request.add(attribute_realm, realm);
  request.add(attribute_nonce, nonce);
  request.sign(key);
  return outcome(ask(fd, request), method);
}

}  // namespace

// A failure at any step leaves fd_ at -1, which the request methods answer with -1 instead of
// throwing.
TurnClient::TurnClient(const std::string& address, std::uint16_t port, std::string username, std::string password,
                       std::chrono::milliseconds limit)
    : username_(std::move(username)), password_(std::move(password)) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) return;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // 2500 ms splits into 2 s and 500000 microseconds. A limit of zero would mean no timeout at all
  // to the socket.
  timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // On UDP this sends nothing; it fixes the peer, so plain send works and recv takes datagrams
  // from that address only.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TurnClient::~TurnClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The long-term credential key: MD5(username ":" realm ":" password).
std::vector<std::uint8_t> TurnClient::key() const {
  const auto text = username_ + ":" + realm_ + ":" + password_;
  Bytes digest(16);
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

int TurnClient::allocate() {
  if (fd_ < 0) return -1;
  // The challenge: a request without credentials is refused with the realm
  // and a nonce to sign the next one with.
  const auto challenge = ask(fd_, allocation());
  if (!challenge) return -1;
  // Anything but a full 401 challenge is the final outcome. A server that grants the first request
  // gives 200 here, and on a new client the nonce then stays empty, so a later refresh returns -1.
  if (challenge->type != (allocate_request | error_class) || challenge->error_code != 401 ||
      challenge->realm.empty() || challenge->nonce.empty()) {
    return outcome(challenge, allocate_request);
  }
  realm_ = challenge->realm;
  nonce_ = challenge->nonce;
  auto request = allocation();
  return signed_outcome(fd_, request, allocate_request, username_, realm_, nonce_, key());
}

int TurnClient::refresh(std::uint32_t seconds) {
  if (fd_ < 0 || nonce_.empty()) return -1;
  Request request(refresh_request);
  const std::uint8_t lifetime[4] = {static_cast<std::uint8_t>(seconds >> 24), static_cast<std::uint8_t>(seconds >> 16),
                                    static_cast<std::uint8_t>(seconds >> 8), static_cast<std::uint8_t>(seconds)};
  request.add(attribute_lifetime, lifetime, sizeof lifetime);
  return signed_outcome(fd_, request, refresh_request, username_, realm_, nonce_, key());
}

int TurnClient::permit(const std::string& peer) {
  in_addr address{};
  if (fd_ < 0 || nonce_.empty() || ::inet_pton(AF_INET, peer.c_str(), &address) != 1) return -1;
  // XOR-PEER-ADDRESS: family IPv4, port 0, the address XORed with the cookie.
  const std::uint32_t mixed = ntohl(address.s_addr) ^ magic_cookie;
  const std::uint16_t port = 0 ^ static_cast<std::uint16_t>(magic_cookie >> 16);
  const std::uint8_t value[8] = {0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                                 static_cast<std::uint8_t>(mixed >> 24), static_cast<std::uint8_t>(mixed >> 16),
                                 static_cast<std::uint8_t>(mixed >> 8), static_cast<std::uint8_t>(mixed)};
  Request request(permission_request);
  request.add(attribute_peer, value, sizeof value);
  return signed_outcome(fd_, request, permission_request, username_, realm_, nonce_, key());
}

int turn_allocate(const std::string& address, std::uint16_t port, const std::string& username,
                  const std::string& password, std::chrono::milliseconds limit) {
  // The temporary client lives until allocate has returned, then its destructor closes the socket.
  return TurnClient(address, port, username, password, limit).allocate();
}

}  // namespace orv::test
