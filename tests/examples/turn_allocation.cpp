/*
 * Performs a TURN Allocate exchange over one UDP socket and reduces it to a number. A first
 * request without credentials draws out the server's realm and nonce; a second carries them with
 * the username and is signed with a key derived from the password. Requests are built in a growing
 * byte buffer whose header length is kept current, and answers are parsed with bounds checks. A
 * lost, late or malformed answer ends as -1, since nothing is sent again.
 */
#include "turn_allocation.h"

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
#include <vector>

namespace orv::test {
namespace {

constexpr std::uint16_t allocate_request = 0x0003;
constexpr std::uint16_t allocate_success = 0x0103;
constexpr std::uint16_t allocate_error = 0x0113;
constexpr std::uint16_t attribute_username = 0x0006;
constexpr std::uint16_t attribute_integrity = 0x0008;
constexpr std::uint16_t attribute_error_code = 0x0009;
constexpr std::uint16_t attribute_realm = 0x0014;
constexpr std::uint16_t attribute_nonce = 0x0015;
constexpr std::uint16_t attribute_transport = 0x0019;
constexpr std::uint32_t magic_cookie = 0x2112a442;

using Bytes = std::vector<std::uint8_t>;

// STUN fields are big-endian, so the high byte goes first.
void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// A STUN message being written: header, then attributes, each padded to four bytes.
struct Request {
  Bytes bytes;
  explicit Request(std::uint16_t type) {
    put16(bytes, type);
    put16(bytes, 0);
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(magic_cookie >> shift));
    std::array<std::uint8_t, 12> id{};
    // The random transaction id is what read_response later matches an answer by.
    RAND_bytes(id.data(), static_cast<int>(id.size()));
    bytes.insert(bytes.end(), id.begin(), id.end());
  }
  // The attribute's own length leaves out the padding while the header's length counts it: a
  // 5-byte value is written with length 5, then three zeros, and the message grows by 12.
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
    // 24 is the attribute's 4-byte header plus the 20-byte digest. The length has to be raised
    // before hashing because the header is part of what is hashed; add() then arrives at the same
    // length.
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
  // The declared length must fit in what was received; the loop below relies on it to stay inside
  // the data.
  if (20 + length > size) return std::nullopt;
  Response response;
  response.type = get16(data);
  for (std::size_t at = 20; at + 4 <= 20 + length;) {
    const auto type = get16(data + at);
    const std::size_t value_size = get16(data + at + 2);
    const auto* value = data + at + 4;
    // A value running past the message's end rejects the whole response, before any of it is read.
    if (at + 4 + value_size > 20 + length) return std::nullopt;
    const std::string text(reinterpret_cast<const char*>(value), value_size);
    // The hundreds digit sits in the low three bits of the third byte and the rest in the fourth:
    // 4 and 1 make 401.
    if (type == attribute_error_code && value_size >= 4) response.error_code = (value[2] & 7) * 100 + value[3];
    if (type == attribute_realm) response.realm = text;
    if (type == attribute_nonce) response.nonce = text;
    // Steps over the value rounded up to four bytes, so a 5-byte value advances by 4 + 8 = 12.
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
  // A receive that times out returns -1 and ends here as no answer.
  if (got <= 0) return std::nullopt;
  return read_response(request.bytes, answer.data(), static_cast<std::size_t>(got));
}

Request allocation() {
  Request request(allocate_request);
  // 17 is UDP's IP protocol number; the three bytes after it are reserved and stay zero.
  const std::uint8_t udp[4] = {17, 0, 0, 0};
  request.add(attribute_transport, udp, sizeof udp);
  return request;
}

// The long-term credential key: MD5(username ":" realm ":" password).
Bytes long_term_key(const std::string& username, const std::string& realm, const std::string& password) {
  const auto text = username + ":" + realm + ":" + password;
  Bytes key(16);
  unsigned size = 0;
  EVP_Digest(text.data(), text.size(), key.data(), &size, EVP_md5(), nullptr);
  return key;
}

// An error response without a usable code counts as no proper answer, so 0 is never returned.
int outcome(const Response& response) {
  if (response.type == allocate_success) return 200;
  if (response.type == allocate_error && response.error_code > 0) return response.error_code;
  return -1;
}

}  // namespace

int turn_allocate(const std::string& address, std::uint16_t port, const std::string& username,
                  const std::string& password, std::chrono::milliseconds limit) {
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &server.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Closes the socket on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Splits milliseconds into seconds and microseconds, so 2500 becomes 2 and 500000. The timeout
  // holds for each receive, so the two exchanges together can wait twice the limit. A limit of
  // zero would mean no timeout at all.
  timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Connecting a UDP socket sends nothing; it fixes the destination and drops datagrams from other
  // senders.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) return -1;

  // The challenge: a request without credentials is refused with the realm
  // and a nonce to sign the next one with.
  const auto challenge = ask(fd, allocation());
  if (!challenge) return -1;
  // Any answer other than a 401 with realm and nonce is already final: a server that allocates
  // without credentials gives 200 here.
  if (challenge->type != allocate_error || challenge->error_code != 401 || challenge->realm.empty() ||
      challenge->nonce.empty()) {
    return outcome(*challenge);
  }
  // Built anew, so it has its own transaction id and a late duplicate of the challenge cannot pass
  // for its answer.
  auto request = allocation();
  request.add(attribute_username, username);
  request.add(attribute_realm, challenge->realm);
  request.add(attribute_nonce, challenge->nonce);
  // Signing comes last because the digest covers only the attributes added before it.
  request.sign(long_term_key(username, challenge->realm, password));
  const auto answer = ask(fd, request);
  return answer ? outcome(*answer) : -1;
}

}  // namespace orv::test
