// Two real peers in one process, Host and Player, negotiating through the C
// interface over the test's private network, with the test relaying what the
// signaling path would carry.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "engine_state.h"
#include "held_player.h"
#include "library_observers.h"
#include "raw_peer.h"
#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"
#include "session_events.h"

namespace orv::test {
namespace {

bool lower_hex64(const json& value) {
  return value.is_string() && std::regex_match(value.get<std::string>(), std::regex("[0-9a-f]{64}"));
}

// The first "description" event of a side.
json description_of(HostSide& side) {
  const auto event = side.wait_for_event("description");
  EXPECT_TRUE(event) << "no description";
  return event.value_or(json::object());
}

// Ends the session from the host and reports which reason closed it: when the
// operations posted before were accepted the reason is "LOCAL_CANCELLED"
// (tasks run in posting order, so the cancel comes after them).
std::string reason_after_cancel(HostSide& side) {
  orv_webrtc_cancel(side.handle());
  return closed_reason(side);
}

void deliver(HostSide& to, const json& description, const std::string& type, int epoch) {
  ASSERT_EQ(orv_webrtc_description(to.handle(), type.c_str(), description["sdp"].get<std::string>().c_str(), epoch), 1);
}

// A Host and a Player whose descriptions and candidates the test relays, as
// the signaling path would.
struct RelayedPair {
  HostSide host, player;
  RelayedPair(const json& host_config, const json& player_config) {
    relay(host, player);
    relay(player, host);
    EXPECT_NE(host.create(host_config), nullptr);
    EXPECT_NE(player.create(player_config), nullptr);
  }
  bool connected() {
    return eventually([&] { return ice_connected(host.handle()) && ice_connected(player.handle()); });
  }
};

TEST(Negotiation, DataOnlyPairReachesIceConnected) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  RelayedPair pair(internet_config("host"), internet_config("player"));
  auto& [host, player] = pair;
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  EXPECT_TRUE(pair.connected());

  const auto offer = description_of(player);
  const auto answer = description_of(host);
  EXPECT_EQ(offer["type"], "offer");
  EXPECT_EQ(answer["type"], "answer");
  EXPECT_EQ(offer["negotiation_epoch"], 1);
  EXPECT_EQ(answer["negotiation_epoch"], 1);
  EXPECT_TRUE(lower_hex64(offer["dtls_sha256"]));
  EXPECT_TRUE(lower_hex64(answer["dtls_sha256"]));
  EXPECT_NE(offer["dtls_sha256"], answer["dtls_sha256"]);
  EXPECT_NE(offer["sdp"].get<std::string>().find("m=application "), std::string::npos);
  EXPECT_EQ(offer.size(), 5u) << offer.dump();
  for (auto* side : {&host, &player}) {
    int candidates = 0;
    for (const auto& event : side->events()) {
      EXPECT_FALSE(named(event, "closed")) << event.dump();
      if (!named(event, "candidate")) continue;
      ++candidates;
      EXPECT_EQ(event["negotiation_epoch"], 1);
      EXPECT_FALSE(event.contains("ufrag"));
      EXPECT_EQ(event.size(), 5u) << event.dump();
    }
    EXPECT_GT(candidates, 0);
  }
}

TEST(Negotiation, LocalPairPublishesOnlyItsListedHostCandidates) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  RelayedPair pair(local_config("host", host_address, player_address),
                   local_config("player", player_address, host_address));
  auto& [host, player] = pair;
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  EXPECT_TRUE(pair.connected());

  const std::pair<HostSide*, std::string> sides[] = {{&host, host_address}, {&player, player_address}};
  for (const auto& [side, own] : sides) {
    EXPECT_EQ(description_of(*side)["sdp"].get<std::string>().find("a=candidate:"), std::string::npos);
    int published = 0;
    for (const auto& event : side->events()) {
      if (!named(event, "candidate")) continue;
      ++published;
      const auto text = event["candidate"].get<std::string>();
      EXPECT_NE(text.find(" udp "), std::string::npos) << text;
      EXPECT_NE(text.find(" " + own + " "), std::string::npos) << text;
      EXPECT_NE(text.find(" typ host"), std::string::npos) << text;
    }
    EXPECT_GT(published, 0) << own;
  }
}

TEST(Negotiation, HostReceivesThePlayersBootstrapChannel) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  RelayedPair pair(internet_config("host"), internet_config("player"));
  ASSERT_EQ(orv_webrtc_offer(pair.player.handle(), 0), 1);
  ASSERT_TRUE(pair.connected());
  // "ready" comes once the Host holds the Player's bootstrap channel open.
  ASSERT_TRUE(pair.host.wait_for_event("ready"));
  // Closing the bootstrap stream ends the session once the Host holds the
  // channel the Player opened under the attempt id; before that the id names
  // nothing and the request does nothing.
  const std::string attempt = "123e4567e89b12d3a456426614174000";
  EXPECT_TRUE(eventually([&] {
    orv_webrtc_close_stream(pair.host.handle(), attempt.c_str());
    return pair.host.wait_for_event("closed", 10ms).has_value();
  }));
  EXPECT_EQ(closed_reason(pair.host), "LOCAL_CANCELLED");
}

// A Player that has made its first offer, and a Host that has not heard of it.
struct Offered {
  HostSide host, player;
  json offer;
  Offered() {
    EXPECT_NE(host.create(internet_config("host")), nullptr);
    EXPECT_NE(player.create(internet_config("player")), nullptr);
    EXPECT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
    offer = description_of(player);
  }
};

std::string with_line(std::string sdp, const std::string& line) { return sdp + line + "\r\n"; }

std::string with_sha1(std::string sdp) {
  const std::regex sha256("a=fingerprint:sha-256 [0-9A-Fa-f:]+");
  return std::regex_replace(sdp, sha256, "a=fingerprint:sha-1 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01");
}

std::string with_upper_case_fingerprint(std::string sdp) {
  const std::regex line("a=fingerprint:sha-256 ([0-9A-Fa-f:]+)");
  std::smatch match;
  if (!std::regex_search(sdp, match, line)) return sdp;
  std::string upper = match[1];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::regex_replace(sdp, line, "a=fingerprint:sha-256 " + upper);
}

// The fingerprint's first digit changed: a digest of no certificate in use.
std::string with_another_fingerprint(std::string sdp) {
  const auto at = sdp.find("a=fingerprint:sha-256 ");
  if (at == std::string::npos) return sdp;
  auto& digit = sdp[at + std::string("a=fingerprint:sha-256 ").size()];
  digit = digit == '0' ? '1' : '0';
  return sdp;
}

struct RemoteOfferCase {
  const char* name;
  std::function<std::string(const std::string&)> sdp;
  bool answered;
};

TEST(Negotiation, HostAnswersOnlyDataOffersWithAGoodFingerprint) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const RemoteOfferCase cases[] = {
      {"data only", [](const std::string& s) { return s; }, true},
      {"upper-case fingerprint", with_upper_case_fingerprint, true},
      {"a video section before binding",
       [](const std::string& s) { return with_line(s, "m=video 9 UDP/TLS/RTP/SAVPF 96"); }, false},
      {"an audio section before binding",
       [](const std::string& s) { return with_line(s, "m=audio 9 UDP/TLS/RTP/SAVPF 111"); }, false},
      {"sha-1 fingerprint", with_sha1, false},
      {"not SDP", [](const std::string&) { return std::string("hello"); }, false},
  };
  for (const auto& c : cases) {
    Offered pair;
    const auto sdp = c.sdp(pair.offer["sdp"].get<std::string>());
    ASSERT_EQ(orv_webrtc_description(pair.host.handle(), "offer", sdp.c_str(), 1), 1) << c.name;
    const auto outcome = pair.host.wait_for([](const json& e) { return named(e, "description") || named(e, "closed"); });
    ASSERT_TRUE(outcome) << c.name;
    if (c.answered) {
      EXPECT_EQ((*outcome)["type"], "answer") << c.name;
      EXPECT_EQ((*outcome)["negotiation_epoch"], 1) << c.name;
    } else {
      EXPECT_EQ((*outcome)["reason"], "RTC_OPERATION_FAILED") << c.name;
    }
  }
}

TEST(Negotiation, ReportsTheFingerprintOfItsOwnDescriptionInLowerCase) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Offered pair;
  const auto sdp = pair.offer["sdp"].get<std::string>();
  std::smatch match;
  ASSERT_TRUE(std::regex_search(sdp, match, std::regex("a=fingerprint:sha-256 ([0-9A-Fa-f:]+)")));
  std::string expected;
  for (char c : std::string(match[1])) {
    if (c != ':') expected.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  EXPECT_EQ(pair.offer["dtls_sha256"], expected);
}

struct EpochCase {
  const char* name;
  std::function<void(Offered&)> steps;
  HostSide Offered::*closes;  // the side whose session must finish
};

TEST(Negotiation, DescriptionsOutOfTurnFinishTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const EpochCase cases[] = {
      {"the Host receives an answer", [](Offered& p) { deliver(p.host, p.offer, "answer", 1); }, &Offered::host},
      {"the Player receives an offer", [](Offered& p) { deliver(p.player, p.offer, "offer", 1); }, &Offered::player},
      {"an answer whose epoch is not the offer's",
       [](Offered& p) {
         deliver(p.host, p.offer, "offer", 1);
         deliver(p.player, description_of(p.host), "answer", 2);
       },
       &Offered::player},
      {"an offer whose epoch is not above the last one",
       [](Offered& p) {
         deliver(p.host, p.offer, "offer", 1);
         description_of(p.host);
         deliver(p.host, p.offer, "offer", 1);
       },
       &Offered::host},
      {"an offer of epoch 0", [](Offered& p) { deliver(p.host, p.offer, "offer", 0); }, &Offered::host},
      {"a type other than offer or answer", [](Offered& p) { deliver(p.host, p.offer, "pranswer", 1); },
       &Offered::host},
      {"a second offer before the answer", [](Offered& p) { ASSERT_EQ(orv_webrtc_offer(p.player.handle(), 0), 1); },
       &Offered::player},
      {"an offer from the Host", [](Offered& p) { ASSERT_EQ(orv_webrtc_offer(p.host.handle(), 0), 1); },
       &Offered::host},
  };
  for (const auto& c : cases) {
    Offered pair;
    c.steps(pair);
    EXPECT_EQ(closed_reason(pair.*c.closes), "RTC_OPERATION_FAILED") << c.name;
  }
}

TEST(Negotiation, SecondExchangeRaisesBothEpochs) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  RelayedPair pair(internet_config("host"), internet_config("player"));
  auto& [host, player] = pair;
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  ASSERT_TRUE(pair.connected());
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  const auto second = host.wait_for([](const json& e) { return named(e, "description") && e["negotiation_epoch"] == 2; });
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["type"], "answer");
  EXPECT_EQ(reason_after_cancel(player), "LOCAL_CANCELLED") << "the Player applied the second answer";
}

struct CandidateCase {
  const char* name;
  int epoch;
  int count;  // unparsable candidates of that epoch
  std::string expected_reason;
};

// An unparsable candidate ends the session when it is applied, and the 65th
// queued one overflows the queue: so a dropped candidate is told from an
// applied one (which fails) and from a queued one (which counts).
TEST(Candidates, EpochsBelowAreIgnoredAndTwoAboveFinish) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  const CandidateCase cases[] = {
      {"R - 1 is dropped: 65 of them neither fail nor fill the queue", 0, 65, "LOCAL_CANCELLED"},
      {"R + 1 is queued: 64 fit and none is applied", 2, 64, "LOCAL_CANCELLED"},
      {"R + 1 is queued: the 65th overflows the queue", 2, 65, "RTC_OPERATION_FAILED"},
      {"R + 2", 3, 1, "RTC_OPERATION_FAILED"},
  };
  for (const auto& c : cases) {
    Offered pair;
    deliver(pair.host, pair.offer, "offer", 1);
    description_of(pair.host);  // R = 1 and the remote description is set
    for (int i = 0; i < c.count; ++i) {
      ASSERT_EQ(orv_webrtc_candidate(pair.host.handle(), "0", 0, "candidate:bogus", c.epoch), 1) << c.name;
    }
    EXPECT_EQ(reason_after_cancel(pair.host), c.expected_reason) << c.name;
  }
}

// The largest epoch is an ordinary one: the candidate rules compare it
// without overflowing.
TEST(Candidates, TheLargestEpochIsAnOrdinaryOne) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Offered pair;
  deliver(pair.host, pair.offer, "offer", 2147483647);
  description_of(pair.host);
  ASSERT_EQ(orv_webrtc_candidate(pair.host.handle(), "0", 0, "candidate:1 1 udp 2122260223 10.77.0.2 40000 typ host",
                                 2147483647),
            1);
  EXPECT_EQ(reason_after_cancel(pair.host), "LOCAL_CANCELLED");
}

TEST(Candidates, MalformedCandidatesForTheCurrentDescriptionFinish) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* name;
    const char* mid;
    int mline;
    const char* text;
  };
  const Case cases[] = {
      {"unparsable text", "0", 0, "candidate:bogus"},
      {"media line 17", "0", 17, "candidate:1 1 udp 2122260223 10.77.0.2 40000 typ host"},
      {"negative media line", "0", -1, "candidate:1 1 udp 2122260223 10.77.0.2 40000 typ host"},
  };
  for (const auto& c : cases) {
    Offered pair;
    deliver(pair.host, pair.offer, "offer", 1);
    description_of(pair.host);
    ASSERT_EQ(orv_webrtc_candidate(pair.host.handle(), c.mid, c.mline, c.text, 1), 1) << c.name;
    EXPECT_EQ(reason_after_cancel(pair.host), "RTC_OPERATION_FAILED") << c.name;
  }
}

TEST(Candidates, QueueSixtyFourBeforeTheirDescription) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  for (const int count : {64, 65}) {
    HostSide host;
    ASSERT_NE(host.create(internet_config("host")), nullptr);
    for (int i = 0; i < count; ++i) {
      ASSERT_EQ(orv_webrtc_candidate(host.handle(), "0", 0, "candidate:queued", 1), 1);
    }
    EXPECT_EQ(reason_after_cancel(host), count == 64 ? "LOCAL_CANCELLED" : "RTC_OPERATION_FAILED") << count;
  }
}

TEST(Candidates, QueuedBeforeTheOfferAreAppliedWithIt) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  Offered pair;
  // Only the Player's candidates reach the Host, and before the offer does;
  // the Player learns nothing of the Host's, so ICE can connect only if the
  // Host applied the queued ones.
  const auto first = pair.player.wait_for_event("candidate");
  ASSERT_TRUE(first);
  for (const auto& event : pair.player.events()) {
    if (!named(event, "candidate")) continue;
    ASSERT_EQ(orv_webrtc_candidate(pair.host.handle(), event["mid"].get<std::string>().c_str(),
                                   event["mline"].get<int>(), event["candidate"].get<std::string>().c_str(),
                                   event["negotiation_epoch"].get<int>()),
              1);
  }
  deliver(pair.host, pair.offer, "offer", 1);
  deliver(pair.player, description_of(pair.host), "answer", 1);
  EXPECT_TRUE(eventually([&] { return ice_connected(pair.host.handle()) && ice_connected(pair.player.handle()); }));
}

TEST(Candidates, LocalPeersAcceptOnlyTheOtherSidesListedHostCandidates) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"listed udp host", std::string("candidate:1 1 udp 2122260223 ") + player_address + " 40000 typ host",
       "LOCAL_CANCELLED"},
      {"unlisted address", "candidate:1 1 udp 2122260223 10.77.0.9 40000 typ host", "RTC_OPERATION_FAILED"},
      {"listed tcp", std::string("candidate:1 1 tcp 1518280447 ") + player_address + " 9 typ host tcptype active",
       "RTC_OPERATION_FAILED"},
      {"listed server reflexive",
       std::string("candidate:1 1 udp 1686052607 ") + player_address + " 40000 typ srflx raddr 0.0.0.0 rport 0",
       "RTC_OPERATION_FAILED"},
  };
  for (const auto& c : cases) {
    HostSide host, player;
    ASSERT_NE(host.create(local_config("host", host_address, player_address)), nullptr);
    ASSERT_NE(player.create(local_config("player", player_address, host_address)), nullptr);
    ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
    deliver(host, description_of(player), "offer", 1);
    description_of(host);
    ASSERT_EQ(orv_webrtc_candidate(host.handle(), "0", 0, c.text.c_str(), 1), 1) << c.name;
    EXPECT_EQ(reason_after_cancel(host), c.reason) << c.name;
  }
}

TEST(Candidates, LocalDescriptionMustArriveWithoutCandidates) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide host, player;
  ASSERT_NE(host.create(local_config("host", host_address, player_address)), nullptr);
  ASSERT_NE(player.create(local_config("player", player_address, host_address)), nullptr);
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  const auto sdp = description_of(player)["sdp"].get<std::string>() +
                   "a=candidate:1 1 udp 2122260223 " + player_address + " 40000 typ host\r\n";
  ASSERT_EQ(orv_webrtc_description(host.handle(), "offer", sdp.c_str(), 1), 1);
  EXPECT_EQ(closed_reason(host), "RTC_OPERATION_FAILED");
}

// The Player's offer names a certificate other than the one it shows in the
// handshake: the Host's DTLS transport fails, and its check ends the session.
TEST(DtlsCheck, AnotherCertificateThanTheOfferNamesEndsTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide host, player;
  relay(host, player);
  player.on_event = [&](HostSide&, const json& event) {
    if (!named(event, "candidate")) return;
    orv_webrtc_candidate(host.handle(), event["mid"].get<std::string>().c_str(), event["mline"].get<int>(),
                         event["candidate"].get<std::string>().c_str(), 1);
  };
  ASSERT_NE(host.create(internet_config("host")), nullptr);
  ASSERT_NE(player.create(internet_config("player")), nullptr);
  ASSERT_EQ(orv_webrtc_offer(player.handle(), 0), 1);
  const auto offer = description_of(player);
  const auto sdp = with_another_fingerprint(offer["sdp"].get<std::string>());
  ASSERT_NE(sdp, offer["sdp"].get<std::string>());
  ASSERT_EQ(orv_webrtc_description(host.handle(), "offer", sdp.c_str(), 1), 1);
  ASSERT_TRUE(host.wait_for_event("description")) << "the Host answers: the offer itself is well formed";
  EXPECT_EQ(closed_reason(host), "DTLS_FAILED");
}

// The check's answer comes back from the network thread, by which time the
// host may have filled the peer's queue: it must still reach the peer thread,
// or no DTLS failure would ever be seen again.
TEST(DtlsCheck, TheAnswerReachesAPeerWhoseQueueIsFull) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HeldPlayer player;
  ASSERT_NE(player.peer, nullptr);
  ASSERT_TRUE(player.hold());
  ASSERT_EQ(player.fill(), 256);
  {
    const auto peer = peer_of(player.peer);
    ASSERT_NE(peer, nullptr);
    peer->dtls_checked(/*failed=*/true);  // as the network thread answers
  }
  player.release();
  EXPECT_EQ(closed_reason(player.side, 10s), "DTLS_FAILED");
}

// A data channel that only answers its state, as a closed one does.
class ClosedChannel : public webrtc::DataChannelInterface {
 public:
  void RegisterObserver(webrtc::DataChannelObserver*) override {}
  void UnregisterObserver() override {}
  std::string label() const override { return "closed"; }
  bool reliable() const override { return true; }
  int id() const override { return 0; }
  DataState state() const override { return kClosed; }
  uint32_t messages_sent() const override { return 0; }
  uint64_t bytes_sent() const override { return 0; }
  uint32_t messages_received() const override { return 0; }
  uint64_t bytes_received() const override { return 0; }
  uint64_t buffered_amount() const override { return 0; }
  void Close() override {}
  bool Send(const webrtc::DataBuffer&) override { return false; }
};

// The library's one-shot notices (negotiation completions, ICE, connection and
// stream states, a remote track or stream) may come while the host has filled the peer's
// queue: each must still reach the peer thread, or the session would wait
// for it for ever. Each is given here as the library gives it, to a Player
// held inside its first "description" event with 256 tasks queued behind it;
// the reason it closes with shows that the notice ran.
TEST(Notices, ReachAPeerWhoseQueueIsFull) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  using Peer = internet::webrtc::Peer;
  using Ice = webrtc::PeerConnectionInterface::IceConnectionState;
  using Connection = webrtc::PeerConnectionInterface::PeerConnectionState;
  const webrtc::RTCError error(webrtc::RTCErrorType::INTERNAL_ERROR);
  // The engine's once-per-process set-up (the library's logging) runs before
  // the raw peer's threads exist, as in a host application.
  {
    HostSide first;
    ASSERT_NE(first.create(internet_config("player")), nullptr);
  }
  // The other end of a remote track and stream (outlives the Player, which
  // releases them).
  RawPeer other;
  ASSERT_TRUE(other.start());
  auto added = other.connection().AddTransceiver(cricket::MEDIA_TYPE_VIDEO);
  ASSERT_TRUE(added.ok());
  const auto transceiver = added.MoveValue();
  auto created = other.connection().CreateDataChannelOrError("orv3:control:c0000000000000000000000000000001", nullptr);
  ASSERT_TRUE(created.ok());
  const auto foreign = created.MoveValue();
  const auto closed = rtc::make_ref_counted<ClosedChannel>();
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<Peer>&)> notice;
    const char* reason;
  } cases[] = {
      {"an offer was created",
       [](const auto& p) { rtc::make_ref_counted<internet::webrtc::CreatedObserver>(p, 1)->OnSuccess(nullptr); },
       "RTC_OPERATION_FAILED"},
      {"creating an offer failed",
       [&](const auto& p) { rtc::make_ref_counted<internet::webrtc::CreatedObserver>(p, 1)->OnFailure(error); },
       "RTC_DESCRIPTION_FAILED"},
      {"setting the local description failed",
       [&](const auto& p) {
         rtc::make_ref_counted<internet::webrtc::LocalSetObserver>(p, 1)->OnSetLocalDescriptionComplete(error);
       },
       "RTC_LOCAL_DESCRIPTION_FAILED"},
      {"setting the remote description failed",
       [&](const auto& p) {
         rtc::make_ref_counted<internet::webrtc::RemoteSetObserver>(p, false, 1)->OnSetRemoteDescriptionComplete(error);
       },
       "RTC_REMOTE_DESCRIPTION_FAILED"},
      {"ICE closed", [](const auto& p) { p->OnStandardizedIceConnectionChange(Ice::kIceConnectionClosed); },
       "ICE_CLOSED"},
      {"the connection closed", [](const auto& p) { p->OnConnectionChange(Connection::kClosed); }, "RTC_CLOSED"},
      {"a remote track before binding", [&](const auto& p) { p->OnTrack(transceiver); }, "RTC_UNEXPECTED_TRACK"},
      {"a remote stream with a foreign label", [&](const auto& p) { p->OnDataChannel(foreign); },
       "RTC_OPERATION_FAILED"},
      // As the bootstrap stream's channel reports its state: closed.
      {"the bootstrap stream closed",
       [&](const auto& p) {
         internet::webrtc::Channel(p, closed, "bootstrap", "0123456789abcdef0123456789abcdef", true).OnStateChange();
       },
       "REQUIRED_CHANNEL_CLOSED"},
  };
  for (const auto& c : cases) {
    HeldPlayer player;
    ASSERT_NE(player.peer, nullptr) << c.name;
    ASSERT_TRUE(player.hold()) << c.name;
    ASSERT_EQ(player.fill(), 256) << c.name;
    {
      const auto peer = peer_of(player.peer);
      ASSERT_NE(peer, nullptr) << c.name;
      c.notice(peer);
    }
    player.release();
    EXPECT_EQ(closed_reason(player.side, 10s), c.reason) << c.name;
  }
}

}  // namespace
}  // namespace orv::test
