// Signal checks, message checks, value conversion limits and the record of
// delivered message ids.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "grant.h"
#include "outcome.h"
#include "protocol.h"
#include "orv/internet/formats.h"

namespace orv::test {
namespace {

using namespace orv::internet::signaling;

// Signals in these tables are built with this value and check_signal gets it as the epoch to
// expect. The digest test spells the same 7 inside a literal string, so a new value here has to be
// carried over there.
constexpr int epoch = 7;

// Shared by the check_signal and from_sio tables; in the second one, signal holds an arbitrary
// JSON value. The expected text is compared with what outcome() returns: "ok", a fault code, or
// "json:" and a number of the JSON library, where 302 is a wrong type and 403 a missing key.
struct SignalCase {
  const char* name;
  json signal;
  const char* expected;
};

// Takes the value by copy, so a change lands on a private copy. CheckTable depends on that: it
// derives many cases from one to_host message, which has to stay unchanged.
json with(json value, const std::function<void(json&)>& change) {
  change(value);
  return value;
}

TEST(CheckSignal, Table) {
  // Limits come in pairs around the boundary: an sdp of 49152 bytes passes and 49153 is refused,
  // and mline 16 passes where 17 and -1 do not. The NUL case gives the length 5 explicitly,
  // because a plain C string would stop after "v=0" and drop the byte under test. A transport
  // version of 10.0 is refused although it equals 10 in value, so the number has to be stored as
  // an integer.
  const SignalCase cases[] = {
      {"offer", offer_signal(epoch), "ok"},
      {"answer", answer_signal(epoch), "ok"},
      {"candidate", candidate_signal(epoch, 16), "ok"},
      {"cancel", cancel_signal(epoch), "ok"},
      {"sdp of 49152 bytes", offer_signal(epoch, std::string(49'152, 's')), "ok"},
      {"sdp of 49153 bytes", offer_signal(epoch, std::string(49'153, 's')), "internet_backend"},
      {"sdp with NUL", offer_signal(epoch, std::string("v=0\0x", 5)), "internet_backend"},
      {"empty sdp", offer_signal(epoch, ""), "internet_backend"},
      {"sdp not a string", with(offer_signal(epoch), [](json& s) { s["payload"]["sdp"] = 1; }), "json:302"},
      {"payload type differs", with(offer_signal(epoch), [](json& s) { s["payload"]["type"] = "answer"; }),
       "internet_backend"},
      {"unknown type", with(cancel_signal(epoch), [](json& s) { s["type"] = "bye"; }), "internet_backend"},
      {"type not a string", with(cancel_signal(epoch), [](json& s) { s["type"] = 1; }), "json:302"},
      {"type too long", with(cancel_signal(epoch), [](json& s) { s["type"] = std::string(17, 'c'); }),
       "internet_backend"},
      {"no payload", with(cancel_signal(epoch), [](json& s) { s.erase("payload"); }), "json:403"},
      {"mline 17", candidate_signal(epoch, 17), "internet_backend"},
      {"mline -1", candidate_signal(epoch, -1), "internet_backend"},
      {"mid of 65 bytes", with(candidate_signal(epoch), [](json& s) { s["payload"]["mid"] = std::string(65, 'm'); }),
       "internet_backend"},
      {"mid of 64 bytes", with(candidate_signal(epoch), [](json& s) { s["payload"]["mid"] = std::string(64, 'm'); }),
       "ok"},
      {"mid not a string", with(candidate_signal(epoch), [](json& s) { s["payload"]["mid"] = 0; }), "json:302"},
      {"candidate of 8193 bytes",
       with(candidate_signal(epoch), [](json& s) { s["payload"]["candidate"] = std::string(8193, 'c'); }),
       "internet_backend"},
      {"candidate of 8192 bytes",
       with(candidate_signal(epoch), [](json& s) { s["payload"]["candidate"] = std::string(8192, 'c'); }), "ok"},
      {"candidate with extra member", with(candidate_signal(epoch), [](json& s) { s["payload"]["ice_ufrag"] = "u"; }),
       "internet_backend"},
      {"cancel with negotiation epoch",
       with(cancel_signal(epoch), [](json& s) { s["payload"]["negotiation_epoch"] = 1; }), "internet_backend"},
      {"negotiation epoch 0", with(offer_signal(epoch), [](json& s) { s["payload"]["negotiation_epoch"] = 0; }),
       "internet_backend"},
      {"transport version 9", with(cancel_signal(epoch), [](json& s) { s["payload"]["transport_version"] = 9; }),
       "internet_backend"},
      {"transport version 10.0", with(cancel_signal(epoch), [](json& s) { s["payload"]["transport_version"] = 10.0; }),
       "internet_backend"},
      {"other transport epoch", cancel_signal(epoch + 1), "internet_backend"},
      {"payload not an object", with(cancel_signal(epoch), [](json& s) { s["payload"] = json::array(); }),
       "internet_backend"},
  };
  for (const auto& c : cases) {
    // The expected epoch stays 7 for each row, so the signal built with epoch + 1 carries 8 and
    // must be refused. The name is printed on failure because the rows share this one assertion.
    EXPECT_EQ(outcome([&] { check_signal(c.signal, epoch); }), c.expected) << c.name;
  }
}

TEST(FromSio, LimitsTable) {
  // Wraps a string in the given number of arrays, so nested(2) is [["leaf"]]. The leaf is not
  // counted as a container, which puts the boundary between 12 and 13 wrappers.
  auto nested = [](int containers) {
    json value = "leaf";
    for (int i = 0; i < containers; ++i) value = json::array({value});
    return value;
  };
  // Each key is key_bytes - 3 letters followed by a three-digit number, so keys are distinct and
  // have exactly the wanted length. With 8 bytes the first two are "kkkkk100" and "kkkkk101". This
  // needs key_bytes of at least 3 and at most 900 members.
  auto object_of = [](int members, std::size_t key_bytes) {
    json value = json::object();
    for (int i = 0; i < members; ++i) value[std::string(key_bytes - 3, 'k') + std::to_string(100 + i)] = i;
    return value;
  };
  // The integer rows sit on both sides of 2^63: one less still fits a signed 64-bit integer, while
  // 2^63 itself has no signed form and must be refused instead of wrapping to a negative number.
  const SignalCase cases[] = {
      {"value inside 12 containers", nested(12), "ok"},
      {"value inside 13 containers", nested(13), "internet_backend"},
      {"64 elements", json(std::vector<int>(64, 1)), "ok"},
      {"65 elements", json(std::vector<int>(65, 1)), "internet_backend"},
      {"64 members", object_of(64, 8), "ok"},
      {"65 members", object_of(65, 8), "internet_backend"},
      {"128-byte key", object_of(1, 128), "ok"},
      {"129-byte key", object_of(1, 129), "internet_backend"},
      {"65536-byte string", json(std::string(65'536, 's')), "ok"},
      {"65537-byte string", json(std::string(65'537, 's')), "internet_backend"},
      {"largest signed integer", json(std::uint64_t{9223372036854775807ull}), "ok"},
      {"integer beyond signed range", json(std::uint64_t{9223372036854775808ull}), "internet_backend"},
      {"binary", json::binary({1, 2, 3}), "internet_backend"},
      {"discarded", json(json::value_t::discarded), "internet_backend"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { from_sio(c.signal, 0); }), c.expected) << c.name;
  }
  // Values come back as they went in, with unsigned integers made signed.
  const json mixed = {{"a", {1, -2, 3.5, true, nullptr, "x"}}, {"b", {{"c", 18446744073709551ull}}}};
  // The JSON library compares signed and unsigned integers by value, so this equality holds even
  // though the type of the number under "c" changes. The type needs its own check below.
  EXPECT_EQ(from_sio(mixed, 0), mixed);
  // is_number_integer() is true for unsigned numbers as well, hence the second condition.
  EXPECT_TRUE(from_sio(json(5u), 0).is_number_integer() && !from_sio(json(5u), 0).is_number_unsigned());
  EXPECT_EQ(to_sio(mixed), mixed);
  EXPECT_FALSE(to_sio(json(5u)).is_number_unsigned());
}

// Parses one route for each side of the same session, so that a message can be checked as received
// by the host or by the player.
class Messages : public ::testing::Test {
 protected:
  // No wall clock is handed to Route::parse here, unlike in the route tests, so the responses are
  // dated from the current time. A fixed date would make the grants expire.
  void SetUp() override {
    const auto now = std::chrono::system_clock::now();
    const auto service = Service::from_url("https://signal.test.example");
    host = orv::internet::pilot::Route::parse(response(session, Role::host, service.url, now), Role::host,
                                              self_of(session, Role::host), peer_of(session, Role::host),
                                              session.access_request_id,
                                              std::chrono::steady_clock::now() + std::chrono::seconds(60), service);
    player = orv::internet::pilot::Route::parse(response(session, Role::player, service.url, now), Role::player,
                                                self_of(session, Role::player), peer_of(session, Role::player),
                                                session.access_request_id,
                                                std::chrono::steady_clock::now() + std::chrono::seconds(60), service);
  }
  // Adds an envelope around a signal that agrees with the routes' room and generation. The
  // "unrelated" member stays in the accepted cases too, which shows that extra envelope members
  // are tolerated, while an extra member in a candidate payload is refused.
  json message(const json& signal, const std::string& from) const {
    json m = signal;
    m["roomId"] = session.room_id;
    m["generation"] = session.generation;
    m["fromEndpointId"] = from;
    m["sequence"] = 3;
    m["messageId"] = "m-1";
    m["unrelated"] = true;
    return m;
  }
  Session session;
  orv::internet::pilot::Route host, player;
};

TEST_F(Messages, CheckTable) {
  const json to_host = message(offer_signal(epoch), session.player_id);
  struct Case {
    const char* name;
    bool for_host;
    json message;
    const char* expected;
  };
  // Direction matters: the host accepts an offer and refuses an answer, and the player does the
  // reverse. The sender has to be the other endpoint, so a message to the host that names the host
  // as its origin fails. Sequence numbers start at 1 and must be integers; unsigned 5 is fine, 1.0
  // is not.
  const Case cases[] = {
      {"offer to host", true, to_host, "ok"},
      {"answer to player", false, message(answer_signal(epoch), session.host_id), "ok"},
      {"answer to host", true, message(answer_signal(epoch), session.player_id), "internet_backend"},
      {"offer to player", false, message(offer_signal(epoch), session.host_id), "internet_backend"},
      {"candidate both ways", false, message(candidate_signal(epoch), session.host_id), "ok"},
      {"sequence 0", true, with(to_host, [](json& m) { m["sequence"] = 0; }), "internet_backend"},
      {"sequence 1.0", true, with(to_host, [](json& m) { m["sequence"] = 1.0; }), "internet_backend"},
      {"sequence unsigned", true, with(to_host, [](json& m) { m["sequence"] = 5u; }), "ok"},
      {"sequence missing", true, with(to_host, [](json& m) { m.erase("sequence"); }), "json:403"},
      {"from itself", true, with(to_host, [&](json& m) { m["fromEndpointId"] = session.host_id; }),
       "internet_backend"},
      {"generation as text", true, with(to_host, [](json& m) { m["generation"] = "3"; }), "internet_backend"},
      {"message id 129 bytes", true, with(to_host, [](json& m) { m["messageId"] = std::string(129, 'i'); }),
       "internet_backend"},
      {"message id missing", true, with(to_host, [](json& m) { m.erase("messageId"); }), "json:403"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { check_message(c.message, c.for_host ? host : player, epoch); }), c.expected) << c.name;
  }
}

// An id is stored together with a digest. The same pair again is a duplicate, but a known id with
// another digest is an error, and that failed call leaves the stored digest as it was.
TEST(SeenMessagesRecord, DuplicatesAndForgetting) {
  SeenMessages seen;
  EXPECT_EQ(seen.record("first", "d0"), SeenMessages::Outcome::fresh);
  EXPECT_EQ(seen.record("first", "d0"), SeenMessages::Outcome::duplicate);
  EXPECT_EQ(outcome([&] { seen.record("first", "other"); }), "internet_backend");
  // Together with "first" these 511 ids make 512 entries, the most that are held at once.
  for (int i = 1; i < 512; ++i) seen.record("id-" + std::to_string(i), "d");
  EXPECT_EQ(seen.record("first", "d0"), SeenMessages::Outcome::duplicate);  // 512 held: still known
  seen.record("id-512", "d");                                                // the 513th forgets the first
  // The duplicate lookup two lines up did not renew the entry. If it had, "id-1" would have been
  // dropped in its place and this call would still report a duplicate.
  EXPECT_EQ(seen.record("first", "d0"), SeenMessages::Outcome::fresh);
}

TEST(SignalDigest, CoversTypeAndPayload) {
  const json payload = cancel_signal(epoch).at("payload");
  // Pins the exact text that is hashed: keys in sorted order, so payload comes before type, and no
  // whitespace. Both ends have to produce the same bytes for their digests to agree.
  EXPECT_EQ(signal_digest("cancel", payload), orv::internet::public_digest(
      R"({"payload":{"transport_epoch":7,"transport_version":10},"type":"cancel"})"));
  EXPECT_NE(signal_digest("cancel", payload), signal_digest("cancel", cancel_signal(epoch + 1).at("payload")));
}

TEST(MessageId, IsRandomUuidShapedHex) {
  // Checks grouping and lower-case hex only; the version and variant digits of a UUID are left
  // open.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  const std::string a = new_message_id();
  const std::string b = new_message_id();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orv::test
