// Streams between two real peers over the test's private network, driven
// through the C interface as the host application drives them: opening,
// the metadata handshake, writing with its caps and flow control, delivery,
// drained closes and the bootstrap stream's loss.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "host_application.h"
#include "session_events.h"
#include "isolated_network.h"
#include "orv_webrtc.h"

namespace orv::test {
namespace {

constexpr const char* control_id = "c0000000000000000000000000000001";
constexpr const char* attempt_id = internet_attempt_id;


// A Host and a Player relaying descriptions and candidates to each other; the
// Player has offered.
struct Pair {
  HostSide host, player;
  using Hook = std::function<void(HostSide&, const json&)>;
  // `host_hook` sees the Host's events after the relay; `setup` prepares the
  // Host's side before its peer exists.
  Pair(const json& host_config = internet_config("host"), const json& player_config = internet_config("player"),
       Hook host_hook = nullptr, std::function<void(HostSide&)> setup = nullptr) {
    relay(host, player);
    relay(player, host);
    if (host_hook) {
      host.on_event = [relayed = host.on_event, host_hook](HostSide& side, const json& event) {
        relayed(side, event);
        host_hook(side, event);
      };
    }
    if (setup) setup(host);
    EXPECT_NE(host.create(host_config), nullptr);
    EXPECT_NE(player.create(player_config), nullptr);
    EXPECT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  }
  // Opens a control stream from the Player and waits until both sides report it.
  bool open_control(const std::string& id = control_id) {
    if (orv_webrtc_open(player.handle(), "control", id.c_str()) != 1) return false;
    return stream_event(player, "stream_open", id) && stream_event(host, "stream_open", id);
  }
};

std::string numbered(std::uint64_t number, std::size_t size) {
  std::string message(size, static_cast<char>('a' + number % 26));
  std::memcpy(message.data(), &number, sizeof number);
  return message;
}

std::uint64_t number_of(const std::string& message) {
  std::uint64_t number = 0;
  std::memcpy(&number, message.data(), sizeof number);
  return number;
}

TEST(Streams, ControlStreamOpensOnBothSidesAndCarriesDataBothWays) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Pair pair;
  ASSERT_TRUE(pair.open_control());
  const auto at_player = stream_event(pair.player, "stream_open", control_id);
  const auto at_host = stream_event(pair.host, "stream_open", control_id);
  EXPECT_EQ(*at_player, (json{{"event", "stream_open"}, {"id", control_id}, {"incoming", false}, {"kind", "control"}}));
  EXPECT_EQ(*at_host, (json{{"event", "stream_open"}, {"id", control_id}, {"incoming", true}, {"kind", "control"}}));
  // The bootstrap stream is never reported open.
  for (auto* side : {&pair.host, &pair.player}) {
    for (const auto& event : side->events()) EXPECT_NE(event.value("kind", ""), "bootstrap") << event.dump();
  }

  const std::string hello = "hello from the player";
  const std::string reply(65536, 'r');
  EXPECT_EQ(orv_webrtc_write(pair.player.handle(), control_id, hello.data(), hello.size()), 1);
  EXPECT_EQ(orv_webrtc_write(pair.host.handle(), control_id, reply.data(), reply.size()), 1);
  ASSERT_TRUE(eventually([&] { return pair.host.stream_message_count() == 1 && pair.player.stream_message_count() == 1; }));
  EXPECT_EQ(pair.host.stream_messages()[0].id, control_id);
  EXPECT_EQ(pair.host.stream_messages()[0].bytes, hello);
  EXPECT_EQ(pair.player.stream_messages()[0].bytes, reply);
  EXPECT_FALSE(has_event(pair.host, "closed"));
  EXPECT_FALSE(has_event(pair.player, "closed"));
}

TEST(Streams, WriteAnswersForSizesAndStreams) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Pair pair;
  ASSERT_TRUE(pair.open_control());
  const std::string big(65537, 'x');
  struct Case {
    const char* name;
    const char* id;
    const void* data;
    unsigned len;
    int expected;
  } cases[] = {
      {"largest message", control_id, big.data(), 65536, 1},
      {"one byte", control_id, big.data(), 1, 1},
      {"one byte over", control_id, big.data(), 65537, -1},
      {"empty", control_id, big.data(), 0, -1},
      {"null data", control_id, nullptr, 1, -1},
      {"unknown stream", "d0000000000000000000000000000001", big.data(), 1, 0},
      {"bootstrap stream of an unbound session", attempt_id, big.data(), 1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orv_webrtc_write(pair.player.handle(), c.id, c.data, c.len), c.expected) << c.name;
  }
  EXPECT_EQ(orv_webrtc_write(unissued_handle(), control_id, big.data(), 1), -1);
}

// The writer outpaces the data channel: the queue fills (write answers 0),
// the writer waits and goes on, and every accepted message arrives once, in
// order.
TEST(Streams, SustainedWritesAreFlowControlledWithNothingLostAndOrderKept) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  std::uint64_t expected_next = 0;
  bool in_order = true;
  Pair pair(internet_config("host"), internet_config("player"), nullptr, [&](HostSide& host) {
    host.count_only = true;
    host.on_stream_message = [&](const HostSide::StreamMessage& message) {
      in_order = in_order && message.bytes.size() == 65536 && number_of(message.bytes) == expected_next;
      ++expected_next;
    };
  });
  ASSERT_TRUE(pair.open_control());
  constexpr std::uint64_t total = 96;  // 6 MiB: many times the queue and the channel buffer
  int refusals = 0;
  for (std::uint64_t sent = 0; sent < total;) {
    const auto message = numbered(sent, 65536);
    const int answer = orv_webrtc_write(pair.player.handle(), control_id, message.data(), message.size());
    ASSERT_GE(answer, 0);
    if (answer == 1) {
      ++sent;
    } else {
      ++refusals;
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_GT(refusals, 0) << "the queue never filled";
  ASSERT_TRUE(eventually([&] { return pair.host.stream_message_count() == total; }, 120s))
      << pair.host.stream_message_count();
  EXPECT_TRUE(in_order);
}

// A close requested with data queued waits until the queue has gone to the
// data channel; the stream then closes on both sides and takes no more data.
// Every written message arrives, in order, before the close.
TEST(Streams, CloseWithQueuedDataDrainsFirst) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  std::vector<std::uint64_t> received;
  Pair pair(internet_config("host"), internet_config("player"), nullptr, [&](HostSide& host) {
    host.on_stream_message = [&](const HostSide::StreamMessage& message) { received.push_back(number_of(message.bytes)); };
  });
  ASSERT_TRUE(pair.open_control());
  int accepted = 0;
  for (int i = 0; i < 4; ++i) {  // 256 KiB: the whole queue
    const auto message = numbered(i, 65536);
    accepted += orv_webrtc_write(pair.player.handle(), control_id, message.data(), message.size());
  }
  EXPECT_EQ(accepted, 4);
  ASSERT_EQ(orv_webrtc_close_stream(pair.player.handle(), control_id), 1);
  const auto closed_here = stream_event(pair.player, "stream_closed", control_id);
  const auto closed_there = stream_event(pair.host, "stream_closed", control_id);
  ASSERT_TRUE(closed_here && closed_there);
  EXPECT_EQ(*closed_here, (json{{"event", "stream_closed"}, {"id", control_id}, {"kind", "control"}}));
  EXPECT_EQ(*closed_there, *closed_here);
  EXPECT_EQ(orv_webrtc_write(pair.player.handle(), control_id, "x", 1), 0);
  const auto delivered = pair.host.stream_message_count();  // orders the reads of `received`
  ASSERT_EQ(delivered, 4u);
  for (std::size_t i = 0; i < delivered; ++i) EXPECT_EQ(received[i], i);
  EXPECT_FALSE(has_event(pair.host, "closed"));
  EXPECT_FALSE(has_event(pair.player, "closed"));
}

// Opening a stream: which kinds each role may open before binding, and what
// an id must look like. A refused open ends the session; an accepted one
// leaves it running until the host cancels.
TEST(Streams, OpeningIsDecidedByKindRoleAndId) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* role;
    const char* kind;
    const char* id;
    const char* reason;
  } cases[] = {
      {"player", "control", control_id, "LOCAL_CANCELLED"},
      {"player", "control", "c000000000000000000000000000001", "RTC_OPERATION_FAILED"},   // 31 characters
      {"player", "control", "C0000000000000000000000000000001", "RTC_OPERATION_FAILED"},  // upper case
      {"player", "callback", control_id, "RTC_OPERATION_FAILED"},  // only the Host creates it
      {"player", "extension", control_id, "RTC_OPERATION_FAILED"},  // needs a bound session
      {"player", "input", control_id, "RTC_OPERATION_FAILED"},      // needs the input scope
      {"player", "media-control", control_id, "RTC_OPERATION_FAILED"},
      {"player", "bootstrap", attempt_id, "RTC_OPERATION_FAILED"},  // already open
      {"player", "unknown", control_id, "RTC_OPERATION_FAILED"},
      {"host", "control", control_id, "RTC_OPERATION_FAILED"},    // only the Player creates it
      {"host", "callback", control_id, "RTC_OPERATION_FAILED"},   // needs a bound session
      {"host", "bootstrap", attempt_id, "RTC_OPERATION_FAILED"},
  };
  for (const auto& c : cases) {
    HostSide side;
    ASSERT_NE(side.create(internet_config(c.role)), nullptr);
    ASSERT_EQ(orv_webrtc_open(side.handle(), c.kind, c.id), 1);
    orv_webrtc_cancel(side.handle());
    EXPECT_EQ(closed_reason(side), c.reason) << c.role << " " << c.kind << " " << c.id;
  }
}

// Both ends must build the same metadata with "from" and "to" exchanged; any
// other difference ends the session on both sides at the bootstrap stream.
TEST(Streams, MetadataMismatchEndsTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* key;
    json value;
  } cases[] = {
      {"transport_epoch", 8},
      {"room_id", "r1111111111111111111111111111111111111111111"},
      {"pairing_generation", 4},
      {"player_device_id", "another-player"},
  };
  for (const auto& c : cases) {
    auto player_config = internet_config("player");
    player_config[c.key] = c.value;
    Pair pair(internet_config("host"), player_config);
    EXPECT_EQ(closed_reason(pair.host), "RTC_OPERATION_FAILED") << c.key;
    EXPECT_EQ(closed_reason(pair.player), "RTC_OPERATION_FAILED") << c.key;
  }
}

TEST(Streams, BootstrapLossEndsTheSessionOnBothSides) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Pair pair;
  ASSERT_TRUE(pair.open_control());  // both sides hold the bootstrap stream by now
  ASSERT_EQ(orv_webrtc_close_stream(pair.player.handle(), attempt_id), 1);
  EXPECT_EQ(closed_reason(pair.player), "LOCAL_CANCELLED");
  EXPECT_EQ(closed_reason(pair.host), "REQUIRED_CHANNEL_CLOSED");
}

TEST(Streams, SecondControlStreamIsAllowedAndClosingAnUnknownIdDoesNothing) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Pair pair;
  ASSERT_TRUE(pair.open_control());
  ASSERT_TRUE(pair.open_control("c0000000000000000000000000000002"));
  EXPECT_EQ(orv_webrtc_close_stream(pair.player.handle(), "e0000000000000000000000000000001"), 1);
  orv_webrtc_cancel(pair.player.handle());
  EXPECT_EQ(closed_reason(pair.player), "LOCAL_CANCELLED");
}

std::string numbered_id(int number) {
  char id[33];
  std::snprintf(id, sizeof id, "c%031x", number);
  return id;
}

// The bootstrap stream and 15 control streams make 16 live streams; a 17th
// ends the session, but a closed stream no longer counts.
TEST(Streams, AtMostSixteenLiveStreams) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Pair pair;
  for (int n = 1; n <= 15; ++n) ASSERT_TRUE(pair.open_control(numbered_id(n))) << n;
  ASSERT_EQ(orv_webrtc_close_stream(pair.player.handle(), numbered_id(1).c_str()), 1);
  ASSERT_TRUE(stream_event(pair.player, "stream_closed", numbered_id(1)));
  ASSERT_TRUE(pair.open_control(numbered_id(16)));
  ASSERT_EQ(orv_webrtc_open(pair.player.handle(), "control", numbered_id(17).c_str()), 1);
  EXPECT_EQ(closed_reason(pair.player), "RTC_OPERATION_FAILED");
}

// On an internet connection finished streams keep their entries: with the
// bootstrap stream and 511 streams opened and closed the map is full, and the
// next open is denied (the session ends).
TEST(Streams, AtMost512StreamsInAllOnAnInternetConnection) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Pair pair;
  for (int n = 1; n <= 511; ++n) {
    const auto id = numbered_id(n);
    ASSERT_TRUE(pair.open_control(id)) << n;
    ASSERT_EQ(orv_webrtc_close_stream(pair.player.handle(), id.c_str()), 1);
    ASSERT_TRUE(stream_event(pair.player, "stream_closed", id)) << n;
  }
  EXPECT_FALSE(has_event(pair.player, "closed"));
  ASSERT_EQ(orv_webrtc_open(pair.player.handle(), "control", numbered_id(512).c_str()), 1);
  EXPECT_EQ(closed_reason(pair.player), "RTC_OPERATION_FAILED");
}

// A local connection forgets a closed stream, so its id can be used again; an
// internet connection keeps it, and reusing the id ends the session.
TEST(Streams, ClosedStreamsLeaveTheMapsOnlyOnALocalConnection) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* name;
    json host_config, player_config;
    bool reopens;
  } cases[] = {
      {"local", local_config("host", host_address, player_address), local_config("player", player_address, host_address),
       true},
      {"internet", internet_config("host"), internet_config("player"), false},
  };
  for (const auto& c : cases) {
    Pair pair(c.host_config, c.player_config);
    ASSERT_TRUE(pair.open_control()) << c.name;
    ASSERT_EQ(orv_webrtc_close_stream(pair.player.handle(), control_id), 1);
    ASSERT_TRUE(stream_event(pair.host, "stream_closed", control_id) && stream_event(pair.player, "stream_closed", control_id));
    ASSERT_EQ(orv_webrtc_open(pair.player.handle(), "control", control_id), 1);
    if (c.reopens) {
      const auto opens = [](HostSide& side) {
        int count = 0;
        for (const auto& event : side.events()) count += named(event, "stream_open") ? 1 : 0;
        return count;
      };
      EXPECT_TRUE(eventually([&] { return opens(pair.player) == 2 && opens(pair.host) == 2; })) << c.name;
      EXPECT_FALSE(has_event(pair.player, "closed")) << c.name;
    } else {
      EXPECT_EQ(closed_reason(pair.player), "RTC_OPERATION_FAILED") << c.name;
    }
  }
}

}  // namespace
}  // namespace orv::test
