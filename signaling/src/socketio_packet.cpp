/*
 * Turns one WebSocket text message into a Packet, or throws PacketError. The first character picks
 * the Engine.IO type; an open packet yields only the sum of its two ping times, while a message
 * packet goes to a second parser that peels off type, namespace and id before reading the JSON
 * body. Each refusal is tagged as acknowledgement, event or other on its way out.
 */
#include "socketio_packet.h"

#include <limits>

#include "orv/internet/nesting.h"

namespace orv::internet::transport {
namespace {

using nlohmann::json;
using Error = PacketError::Kind;

[[noreturn]] void refuse(Error kind, const char* what) { throw PacketError(kind, what); }

// A JSON body, refused as `kind` when it nests too deeply or is not JSON.
json body_json(std::string_view body, std::size_t max_depth, Error kind) {
  if (!nested_within(body, max_depth)) refuse(kind, "nested too deeply");
  // Parse errors come back as a discarded value instead of the library's own exception, so bad
  // JSON leaves here as a PacketError. An empty body is refused too.
  json value = json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded()) refuse(kind, "not JSON");
  return value;
}

// pingInterval or pingTimeout: a JSON integer (never a float, however whole)
// of 1..max_ping_ms, compared without any conversion that could overflow.
std::int64_t ping_ms(const json& open, const char* key) {
  const auto found = open.find(key);
  if (found == open.end()) refuse(Error::other, "missing ping value");
  const json& value = *found;
  // The parser stores non-negative integers as unsigned, so 25000 is handled here, while -5 falls
  // through to the signed range check and 25000.0 is refused as a float.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v < 1 || v > static_cast<std::uint64_t>(max_ping_ms)) refuse(Error::other, "ping value out of range");
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_number_integer()) refuse(Error::other, "ping value not an integer");
  const auto v = value.get<std::int64_t>();
  if (v < 1 || v > max_ping_ms) refuse(Error::other, "ping value out of range");
  return v;
}

Packet open_packet(std::string_view body, std::size_t max_depth) {
  const json open = body_json(body, max_depth, Error::other);
  if (!open.is_object()) refuse(Error::other, "open packet not an object");
  Packet packet;
  packet.kind = Packet::Kind::open;
  packet.ping_window = std::chrono::milliseconds(ping_ms(open, "pingInterval") + ping_ms(open, "pingTimeout"));
  return packet;
}

Packet socketio_packet(std::string_view text, std::size_t max_depth) {
  if (text.empty()) refuse(Error::other, "empty message packet");
  const char type = text[0];
  // Settled before the rest is read, so that even a broken namespace or id is reported under the
  // right kind. Binary types 5 and 6 count as event and acknowledgement.
  const Error kind = type == '3' || type == '6' ? Error::ack : type == '2' || type == '5' ? Error::event : Error::other;
  std::size_t at = 1;
  bool default_namespace = true;
  if (at < text.size() && text[at] == '/') {
    const auto comma = text.find(',', at);
    if (comma == std::string_view::npos) refuse(kind, "namespace without a comma");
    // In 2/chat,7["a"] the name is /chat, so the packet is foreign; a lone / spells out the
    // default namespace.
    default_namespace = text.substr(at, comma - at) == "/";
    at = comma + 1;
  }
  std::optional<std::uint64_t> id;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
    const std::uint64_t value = id.value_or(0);
    // Tests value * 10 + digit without computing it. At 1844674407370955161 a next digit 5 gives
    // exactly the 64-bit maximum and passes, while 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) refuse(kind, "id overflows");
    id = value * 10 + digit;
    ++at;
  }
  const std::string_view body = text.substr(at);
  Packet packet;
  // Still of kind ignored. Type and body go unchecked, but a missing comma or an overflowing id
  // has already been refused.
  if (!default_namespace) return packet;  // only the default namespace is used
  switch (type) {
    case '0':
      packet.kind = Packet::Kind::connect;
      packet.data = body_json(body, max_depth, kind);
      if (!packet.data.is_object()) refuse(kind, "CONNECT without an object");
      return packet;
    case '1':
      packet.kind = Packet::Kind::disconnect;
      return packet;
    case '2':
      packet.kind = Packet::Kind::event;
      packet.id = id;
      packet.data = body_json(body, max_depth, kind);
      // The order matters: indexing is valid only once the value is known to be a non-empty array.
      if (!packet.data.is_array() || packet.data.empty() || !packet.data[0].is_string()) {
        refuse(kind, "EVENT without a name");
      }
      return packet;
    case '3':
      if (!id) refuse(kind, "ACK without an id");
      packet.kind = Packet::Kind::ack;
      packet.id = id;
      packet.data = body_json(body, max_depth, kind);
      if (!packet.data.is_array()) refuse(kind, "ACK without an array");
      return packet;
    case '4':
      packet.kind = Packet::Kind::connect_error;
      packet.data = body_json(body, max_depth, kind);
      return packet;
    default: refuse(kind, "unsupported Socket.IO packet");  // binary events and acknowledgements included
  }
}

}  // namespace

Packet read_packet(std::string_view text, std::size_t max_depth) {
  if (text.empty()) refuse(Error::other, "empty packet");
  const std::string_view rest = text.substr(1);
  Packet packet;
  switch (text[0]) {
    case '0': return open_packet(rest, max_depth);
    case '1': packet.kind = Packet::Kind::close; return packet;
    case '2':
      packet.kind = Packet::Kind::ping;
      packet.text = std::string(rest);
      return packet;
    case '3':
    case '6': return packet;
    case '4': return socketio_packet(rest, max_depth);
    default: refuse(Error::other, "unknown Engine.IO packet");
  }
}

}  // namespace orv::internet::transport
