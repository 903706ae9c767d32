// The Engine.IO and Socket.IO packet reader on its own: what each text is,
// and what a malformed one would have been.
#include <gtest/gtest.h>

#include <string>

#include "socketio_packet.h"

namespace orv::test {
namespace {

using nlohmann::json;
using orv::internet::transport::Packet;
using orv::internet::transport::PacketError;
using orv::internet::transport::read_packet;

constexpr std::size_t depth = 13;  // as the signaling client reads them

// "ok <kind>" or "refused <event|ack|other>".
std::string reading(const std::string& text) {
  // Only PacketError becomes text; another exception type would escape and fail the test.
  try {
    const Packet packet = read_packet(text, depth);
    // Indexed by the number behind Packet's kind, so the names must stand in the enum's order. A
    // kind added or moved there without a change here would give wrong names or read past the end.
    static const char* const names[] = {"open", "close", "ping", "ignored", "connect",
                                        "disconnect", "event", "ack", "connect_error"};
    return std::string("ok ") + names[static_cast<int>(packet.kind)];
  } catch (const PacketError& error) {
    return std::string("refused ") +
           (error.kind == PacketError::Kind::ack ? "ack" : error.kind == PacketError::Kind::event ? "event" : "other");
  }
}

// arrays(2) gives [[1]], so the count is the nesting depth this text adds to whatever surrounds
// it.
std::string arrays(int containers) { return std::string(containers, '[') + "1" + std::string(containers, ']'); }

// Each text starts with the Engine.IO digit, and after a 4 comes the Socket.IO digit: 4212["name"]
// is a message, an event, id 12, then the arguments. A refusal is expected to name what the digits
// promised, so broken JSON after 42 is still an event and after 43 an ack. Binary forms, 45 and
// 46, are refused under the same two names. An ack needs an id, an event does not.
TEST(SocketIoPacket, Table) {
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {R"(0{"sid":"s","pingInterval":25000,"pingTimeout":20000})", "ok open"},
      {"1", "ok close"},
      {"2", "ok ping"},
      {"3", "ok ignored"},
      {"6", "ok ignored"},
      {"5", "refused other"},
      {"7", "refused other"},
      {"", "refused other"},
      {"4", "refused other"},
      {R"(40{"sid":"x"})", "ok connect"},
      {"40", "refused other"},
      {"40[]", "refused other"},
      {"41", "ok disconnect"},
      {R"(42["signaling:message",{"a":1}])", "ok event"},
      {R"(4212["name"])", "ok event"},
      {R"(42["unterminated")", "refused event"},
      {"42[]", "refused event"},
      {"42[1]", "refused event"},
      {R"(42{"a":1})", "refused event"},
      {R"(451-["signaling:message",{"_placeholder":true,"num":0}])", "refused event"},
      {R"(437[{"success":true}])", "ok ack"},
      {R"(43[{"success":true}])", "refused ack"},
      {R"(437{"success":true})", "refused ack"},
      {R"(437[{"success":)", "refused ack"},
      {R"(461-7[{"_placeholder":true,"num":0}])", "refused ack"},
      {"4318446744073709551616[]", "refused ack"},  // id over 64 bits
      {"4318446744073709551615[]", "ok ack"},
      {R"(44{"message":"unauthorized"})", "ok connect_error"},
      {"44", "refused other"},
      {R"(42/admin,["x"])", "ok ignored"},
      {R"(42/admin["x"])", "refused event"},
      {R"(42/,["x"])", "ok event"},
      {"48", "refused other"},
      // Nesting: the arguments array counts; 13 containers pass, 14 do not.
      {"42[\"m\"," + arrays(12) + "]", "ok event"},
      {"42[\"m\"," + arrays(13) + "]", "refused event"},
      {"430[" + arrays(12) + "]", "ok ack"},
      {"430[" + arrays(13) + "]", "refused ack"},
      {"42[\"m\"," + arrays(100'000) + "]", "refused event"},
  };
  // The last text is over 200,000 characters long, so a failure prints just its start.
  for (const auto& c : cases) EXPECT_EQ(reading(c.text), c.expected) << c.text.substr(0, 80);
}

// The open packet's ping values: JSON integers of 1..3,600,000 only, never a
// float (however whole), a text, or a value a conversion could overflow.
TEST(SocketIoPacket, OpenPingValues) {
  const struct {
    // Both values are raw JSON pasted into the packet, so a row can hold a quoted number, null or
    // an exponent exactly as written.
    const char* interval;
    const char* timeout;
    // The sum of the two values when accepted, as in 25000 + 20000 = 45,000. The smallest accepted
    // sum is 2, so -1 cannot be mistaken for one.
    long long window_ms;  // -1: refused
  } cases[] = {
      {"25000", "20000", 45'000},
      {"1", "1", 2},
      {"3600000", "3600000", 7'200'000},
      {"3600001", "20000", -1},
      {"0", "20000", -1},
      {"-1", "20000", -1},
      {"1e30", "20000", -1},
      {"2.9e22", "20000", -1},
      {"200001.0", "20000", -1},
      {"25000", "1.5", -1},
      {"18446744073709551615", "20000", -1},
      {"9223372036854775808", "20000", -1},
      {"\"25000\"", "20000", -1},
      {"null", "20000", -1},
  };
  for (const auto& c : cases) {
    const std::string text =
        std::string(R"(0{"sid":"s","pingInterval":)") + c.interval + R"(,"pingTimeout":)" + c.timeout + "}";
    if (c.window_ms < 0) {
      EXPECT_EQ(reading(text), "refused other") << text;
    } else {
      // Asserted first, since read_packet on the next line would throw for a refused text.
      ASSERT_EQ(reading(text), "ok open") << text;
      EXPECT_EQ(read_packet(text, depth).ping_window.count(), c.window_ms) << text;
    }
  }
  // Both values must be present, and in an object: the array below holds two numbers that are in
  // range and is still refused.
  EXPECT_EQ(reading(R"(0{"sid":"s","pingInterval":25000})"), "refused other");
  EXPECT_EQ(reading(R"(0[25000,20000])"), "refused other");
}

TEST(SocketIoPacket, CarriesIdsArgumentsAndPingPayload) {
  const Packet event = read_packet(R"(4212["name",{"a":[1,2]},"x"])", depth);
  // The id is optional, so it is checked before it is dereferenced.
  ASSERT_TRUE(event.id);
  EXPECT_EQ(*event.id, 12u);
  // The data keeps the whole array, event name included, not just the arguments after it.
  EXPECT_EQ(event.data, json::parse(R"(["name",{"a":[1,2]},"x"])"));
  // The id is read as a decimal number, so the digits 07 after 43 give 7 and the leading zero is
  // accepted.
  const Packet ack = read_packet(R"(4307[{"success":true,"data":{}}])", depth);
  ASSERT_TRUE(ack.id);
  EXPECT_EQ(*ack.id, 7u);
  EXPECT_EQ(ack.data, json::parse(R"([{"success":true,"data":{}}])"));
  // What follows the ping digit is kept as plain text, without being parsed as JSON.
  EXPECT_EQ(read_packet("2probe", depth).text, "probe");
}

}  // namespace
}  // namespace orv::test
