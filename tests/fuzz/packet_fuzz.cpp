// libFuzzer target: the Engine.IO / Socket.IO packet reader on arbitrary
// WebSocket text. Anything malformed is a PacketError and nothing else; an
// event or acknowledgement read once reads back the same when written again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "orv/internet/nesting.h"
#include "socketio_packet.h"

using orv::internet::transport::Packet;
using orv::internet::transport::PacketError;
using orv::internet::transport::read_packet;

namespace {
constexpr std::size_t depth = 13;  // as the signaling client reads packets
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Packet packet;
  try {
    packet = read_packet(text, depth);
  } catch (const PacketError&) {
    return 0;
  }
  if (packet.kind == Packet::Kind::event || packet.kind == Packet::Kind::ack) {
    std::string again = packet.kind == Packet::Kind::event ? "42" : "43";
    if (packet.id) again += std::to_string(*packet.id);
    again += packet.data.dump();
    const Packet reread = read_packet(again, depth);
    ORV_FUZZ_REQUIRE(reread.kind == packet.kind && reread.id == packet.id && reread.data == packet.data);
  }
  if (packet.kind == Packet::Kind::open) {
    ORV_FUZZ_REQUIRE(packet.ping_window.count() >= 2 && packet.ping_window.count() <= 7'200'000);
  }
  if (!packet.data.is_null()) ORV_FUZZ_REQUIRE(orv::internet::nested_within(packet.data.dump(), depth));
  return 0;
}
