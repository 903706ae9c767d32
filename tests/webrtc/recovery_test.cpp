// Media recovery over a real loss of connectivity: the Host and the Player
// live in two network namespaces joined by one veth link, and the test takes
// that link down while media flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "link_settings.h"
#include "media_feeds.h"
#include "media_session.h"
#include "session_events.h"
#include "split_network.h"
#include "turn_server.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;

// The position of the first event named `name` after position `from`.
std::optional<std::size_t> position(const std::vector<json>& events, const char* name, std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (named(events[i], name)) return i;
  }
  return std::nullopt;
}

std::size_t count(const std::vector<json>& events, const char* name) {
  return std::count_if(events.begin(), events.end(), [&](const json& e) { return named(e, name); });
}

// A media-ready session across the split network with pictures and a tone
// flowing, and at least `pictures` shown.
struct FlowingSession {
  FlowingSession() = default;
  // Joined by the link emulator instead of a plain veth pair.
  explicit FlowingSession(const link::LinkSettings& link) : network(link) {}

  SplitNetwork network;
  std::optional<TurnServer> turn;
  std::optional<MediaSession> session;
  std::optional<ToneFeed> tone;
  std::optional<PictureFeed> feed;

  // Makes the two peers across the split network; nothing is negotiated yet.
  bool make(int remaining_ms = 60000, const json& extra = json::object(), const SessionHooks& hooks = {}) {
    if (!network.ready()) {
      ADD_FAILURE() << "cannot make the two network namespaces: " << network.problem();
      return false;
    }
    session.emplace(h264, remaining_ms, &network, extra, hooks);
    return true;
  }

  void start_feeds() {
    tone.emplace(session->host, 1000, 500);
    feed.emplace(session->host, session->ledger, 320, 180, 30);
  }

  bool start(std::size_t pictures, const json& extra = json::object(), const json& scopes = json{"screen", "audio"},
             const SessionHooks& hooks = {}) {
    if (!make(60000, extra, hooks) || !session->start(scopes)) return false;
    start_feeds();
    return eventually([&] { return session->shown_numbers().size() >= pictures; }, 20s);
  }

  // What the codecs did, for failure messages (also before the session exists).
  std::string describe() const { return session ? session->describe_codecs() : "no session"; }

  // Starts the TURN server and names it in both configurations.
  bool start_relayed(std::size_t pictures, bool relay_only) {
    if (!network.ready()) return start(pictures);
    turn.emplace(network);
    if (!turn->ready()) {
      ADD_FAILURE() << "the TURN server did not answer";
      return false;
    }
    return start(pictures, {{"ice_servers", json::array({turn->ice_server()})}, {"relay_only", relay_only}});
  }

  // From now on the Player's namespace lets through nothing but UDP to and
  // from the TURN server's port: the direct paths (UDP and TCP) are gone, the
  // relay remains.
  bool block_direct_path() {
    const std::string port = std::to_string(TurnServer::port);
    const auto nft = [&](std::vector<std::string> words) {
      words.insert(words.begin(), "nft");
      return network.run_in_player(words);
    };
    return nft({"add", "table", "inet", "orvcut"}) &&
           nft({"add", "chain", "inet", "orvcut", "out", "{", "type", "filter", "hook", "output", "priority", "0", ";",
                "policy", "drop", ";", "}"}) &&
           nft({"add", "rule", "inet", "orvcut", "out", "udp", "dport", port, "accept"}) &&
           nft({"add", "chain", "inet", "orvcut", "in", "{", "type", "filter", "hook", "input", "priority", "0", ";",
                "policy", "drop", ";", "}"}) &&
           nft({"add", "rule", "inet", "orvcut", "in", "udp", "sport", port, "accept"});
  }

  ~FlowingSession() {
    if (feed) feed->stop();
    if (tone) tone->stop();
    session.reset();
  }
};

orv_webrtc_encoded unit_of_epoch(const std::vector<std::uint8_t>& bytes, std::uint32_t epoch) {
  return {bytes.data(), static_cast<std::uint32_t>(bytes.size()), 90000, 1, 1, epoch};
}

// The strength of `hz` in one channel of interleaved stereo, as the amplitude
// of a sine at that frequency (Goertzel).
double amplitude(std::span<const std::int16_t> pcm, int channel, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
  double previous = 0, before = 0;
  for (std::size_t i = channel; i < pcm.size(); i += 2) {
    const double current = pcm[i] + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const double power = previous * previous + before * before - coefficient * previous * before;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(pcm.size() / 2);
}

// For every 100 ms window of interleaved stereo: whether it carries the Host's
// tone (ToneFeed 1000, 500: about 12,000 peak), 1 kHz on the left and 500 Hz on
// the right, each at least a quarter of that and four times the other.
std::vector<bool> tone_windows(const std::vector<std::int16_t>& pcm) {
  constexpr std::size_t window = 4800 * 2;
  std::vector<bool> windows;
  for (std::size_t at = 0; at + window <= pcm.size(); at += window) {
    const std::span<const std::int16_t> part(pcm.data() + at, window);
    const double left = amplitude(part, 0, 1000), left_other = amplitude(part, 0, 500);
    const double right = amplitude(part, 1, 500), right_other = amplitude(part, 1, 1000);
    windows.push_back(left > 3000 && right > 3000 && left > 4 * left_other && right > 4 * right_other);
  }
  return windows;
}

// The names of a side's events other than candidates and statistics, for
// failure messages.
std::string event_names(HostSide& side) {
  std::string names;
  for (const auto& event : side.events()) {
    if (named(event, "candidate") || statistics_event(event)) continue;
    names += (names.empty() ? "" : " ") + event.value("event", "?");
    if (named(event, "closed")) names += "(" + event.value("reason", "") + ")";
  }
  return names;
}

// The events after position `from` on one side that show it noticed a loss of
// connectivity.
bool noticed_loss(HostSide& side, std::size_t from) {
  const auto events = side.events();
  return position(events, "closed", from) || position(events, "recovering", from);
}

TEST(Recovery, ACutLinkPausesMediaAndTheSessionResumesInTheNextEpochOnce) {
  PictureLedger own_ledger;  // for the test's own picture: outlives the peers
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start(20)) << flowing.describe();
  auto& session = *flowing.session;
  auto& host = session.host;
  auto& player = session.player;

  ASSERT_TRUE(flowing.network.cut());
  ASSERT_TRUE(host.wait_for_event("recovering", 30s));
  ASSERT_TRUE(player.wait_for_event("recovering", 30s));
  // The link stays down until the Player has restarted ICE (3 s after its
  // recovery started), so the restart carries the recovery.
  ASSERT_TRUE(player.wait_for_event("reconnecting", 10s));
  ASSERT_TRUE(flowing.network.restore());
  const auto player_recovered = player.wait_for_event("recovered", 30s);
  ASSERT_TRUE(player_recovered) << session.describe_codecs();
  // What the Player plays from its "recovered" on.
  {
    std::lock_guard lock(session.mutex);
    session.audio.clear();
  }
  const auto host_recovered = host.wait_for_event("recovered", 30s);
  ASSERT_TRUE(host_recovered) << session.describe_codecs();
  for (const auto& recovered : {*host_recovered, *player_recovered}) {
    EXPECT_EQ(recovered["media_epoch"], 2);
    EXPECT_EQ(recovered["capture_required"], false);  // this binding grants no input
  }

  // The tone comes back within 2 seconds and then goes on to the end of the
  // 3 seconds recorded: judged per 100 ms window, at most one in ten lacks it
  // (a block concealed on a loaded machine) and never three in a row.
  const auto recorded = [&] {
    std::lock_guard lock(session.mutex);
    return session.audio;
  };
  ASSERT_TRUE(eventually([&] { return recorded().size() >= 3 * 48000 * 2; }, 10s))
      << "played after recovered: " << recorded().size() / 2 << " frames";
  const auto windows = tone_windows(recorded());
  const auto first_tone = std::find(windows.begin(), windows.end(), true) - windows.begin();
  ASSERT_LT(first_tone, 20) << "no tone in the first 2 s after recovered";
  std::vector<std::size_t> silent;
  for (std::size_t i = first_tone; i < windows.size(); ++i) {
    if (!windows[i]) silent.push_back(i);
  }
  const auto judged = windows.size() - first_tone;
  const auto describe_silent = [&] {
    std::string text = std::to_string(silent.size()) + " of " + std::to_string(judged) +
                       " windows after the tone came back lack it, at (ms):";
    for (const auto i : silent) text += " " + std::to_string(i * 100);
    return text;
  };
  EXPECT_LE(silent.size() * 10, judged) << describe_silent();
  bool three_in_a_row = false;
  for (std::size_t i = 2; i < silent.size(); ++i) three_in_a_row = three_in_a_row || silent[i - 2] + 2 == silent[i];
  EXPECT_FALSE(three_in_a_row) << describe_silent();

  // Pictures of the new epoch are decoded and shown, after every one of the first.
  ASSERT_TRUE(eventually([&] { return session.shown_in_epoch(2).size() >= 20; }, 20s))
      << "epoch 2 pictures shown: " << session.shown_in_epoch(2).size() << "; " << session.describe_codecs();
  const auto first = session.shown_in_epoch(1);
  const auto second = session.shown_in_epoch(2);
  EXPECT_TRUE(strictly_increasing(session.shown_numbers()));
  ASSERT_FALSE(first.empty());
  EXPECT_GT(second.front(), first.back());
  EXPECT_EQ(session.unreadable.load(), 0);

  // The first epoch is over on both bridges: a unit and a picture of epoch 1
  // are refused, and the very same picture is taken as one of epoch 2 (the
  // engine retains it: the refusal was the epoch's).
  const std::vector<std::uint8_t> bytes(64, 0x11);
  const auto old_unit = unit_of_epoch(bytes, 1);
  EXPECT_EQ(orv_webrtc_encoded_frame(host.handle(), &old_unit), 0);
  const auto picture = numbered_picture(320, 180, first.back() + 1000000);
  const auto old_picture = own_ledger.make_frame(picture, orv_webrtc_now_us(), 90000, 1);
  EXPECT_EQ(orv_webrtc_decoded_frame(player.handle(), &old_picture), 0);
  EXPECT_EQ(own_ledger.counts().wrapped, 0u);
  const auto current_picture = own_ledger.make_frame(picture, orv_webrtc_now_us(), 90000, 2);
  EXPECT_EQ(orv_webrtc_decoded_frame(player.handle(), &current_picture), 1);
  EXPECT_EQ(own_ledger.counts().wrapped, 1u);

  // The Player restarted ICE; the Host never did. Events in order on each side.
  const auto player_events = player.events();
  const auto player_recovering = position(player_events, "recovering");
  const auto reconnecting = position(player_events, "reconnecting", player_recovering.value_or(0));
  ASSERT_TRUE(player_recovering && reconnecting);
  EXPECT_TRUE(position(player_events, "recovered", *reconnecting));
  EXPECT_LE(count(player_events, "reconnecting"), 2u);
  const auto host_events = host.events();
  EXPECT_EQ(count(host_events, "reconnecting"), 0u);
  const auto host_recovering = position(host_events, "recovering");
  ASSERT_TRUE(host_recovering);
  EXPECT_TRUE(position(host_events, "recovered", *host_recovering));
  EXPECT_TRUE(position(host_events, "input_released"));
  // The control stream outlives the recovery.
  const std::string hello = "after recovery";
  ASSERT_EQ(orv_webrtc_write(player.handle(), control_id, hello.data(), hello.size()), 1);
  EXPECT_TRUE(eventually([&] {
    for (const auto& message : host.stream_messages()) {
      if (message.bytes == hello) return true;
    }
    return false;
  }, 10s));

  // A session recovers once. The link goes down again and comes back as soon
  // as both sides have noticed: a second recovery would now succeed, yet both
  // sides end, well before such a recovery's 15 seconds would have run out.
  const auto host_seen = host.events().size();
  const auto player_seen = player.events().size();
  const auto second_cut = Clock::now();
  ASSERT_TRUE(flowing.network.cut());
  ASSERT_TRUE(eventually([&] { return noticed_loss(host, host_seen) && noticed_loss(player, player_seen); }, 12s))
      << "the second cut was not noticed on both sides";
  ASSERT_TRUE(flowing.network.restore());
  const auto noticed_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - second_cut);
  for (auto* side : {&host, &player}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(second_cut + 12s - Clock::now());
    EXPECT_EQ(closed_reason(*side, std::max(left, 0ms)), "RTC_RECOVERY_ENDED")
        << (side == &host ? "Host" : "Player") << ", both noticed after " << noticed_after.count() << " ms";
    EXPECT_EQ(count(side->events(), "recovering"), 1u);
    EXPECT_EQ(count(side->events(), "recovered"), 1u);
  }

  // Every picture the engine retained, before, during and after the pause, is
  // released once.
  flowing.feed->stop();
  player.destroy();
  host.destroy();
  const auto counts = session.ledger.counts();
  EXPECT_GT(counts.wrapped, 40u);
  EXPECT_EQ(counts.outstanding, 0u);
  EXPECT_EQ(counts.released, counts.wrapped);
  EXPECT_EQ(counts.anomalies, 0u);
  const auto own = own_ledger.counts();
  EXPECT_EQ(own.outstanding, 0u);
  EXPECT_EQ(own.released, 1u);
  EXPECT_EQ(own.anomalies, 0u);
}

// The link goes down inside the Host's "bound" event, before the Host's own
// "bound" message can leave: neither side can finish the bootstrap or the
// Player's media offer, so both lose connectivity bound but not media-ready.
// The link comes back once both have started recovering (before the Player's
// ICE restart is due); the bootstrap and the media offer then complete within
// the recovery, and the recovery ends in the first media readiness: the
// session is continuous and outlives its attempt deadline with media flowing.
TEST(Recovery, ARecoveryBeforeMediaReadyEndsMediaReadyAndTheSessionOutlivesItsDeadline) {
  constexpr auto remaining = 15s;
  std::atomic<int> cut{0};  // 1 cut, -1 the cut failed; outlives the peers that read it
  FlowingSession flowing;
  const auto cut_at_bound = [&](MediaSession& made) {
    auto relayed = made.host.on_event;
    made.host.on_event = [&, relayed](HostSide& side, const json& event) {
      if (named(event, "bound") && cut.load() == 0) cut = flowing.network.cut() ? 1 : -1;
      relayed(side, event);
    };
  };
  ASSERT_TRUE(
      flowing.make(std::chrono::milliseconds(remaining).count(), json::object(), {.before_create = cut_at_bound}));
  const auto created = Clock::now();
  auto& session = *flowing.session;
  auto& host = session.host;
  auto& player = session.player;
  ASSERT_TRUE(session.bind());
  ASSERT_TRUE(host.wait_for_event("bound", 5s) && player.wait_for_event("bound", 5s));
  ASSERT_EQ(cut.load(), 1) << flowing.network.problem();
  flowing.start_feeds();

  for (auto* side : {&host, &player}) ASSERT_TRUE(side->wait_for_event("recovering", 20s));
  ASSERT_FALSE(has_event(host, "media_ready") || has_event(player, "media_ready"))
      << "a side became media-ready before its recovery";
  ASSERT_TRUE(flowing.network.restore());
  for (auto* side : {&host, &player}) {
    const char* name = side == &host ? "Host" : "Player";
    ASSERT_TRUE(side->wait_for_event("recovered", 20s)) << name << "; " << session.describe_codecs();
    const auto ready = side->wait_for_event("media_ready", 5s);
    ASSERT_TRUE(ready) << name << ": no media_ready after recovered";
    EXPECT_EQ((*ready)["media_epoch"], 2) << name;
    const auto events = side->events();
    EXPECT_TRUE(position(events, "media_ready", position(events, "recovered").value_or(events.size()))) << name;
  }
  ASSERT_TRUE(eventually([&] { return session.shown_in_epoch(2).size() >= 10; }, 10s))
      << "epoch 2 pictures shown: " << session.shown_in_epoch(2).size() << "; " << session.describe_codecs()
      << "; Host: " << event_names(host) << "; Player: " << event_names(player);
  ASSERT_LT(Clock::now() - created, remaining) << "too slow to test the deadline";

  // Past the attempt deadline pictures still arrive, and neither side closed.
  std::this_thread::sleep_until(created + remaining + 1s);
  const auto before = session.shown_numbers().size();
  EXPECT_TRUE(eventually([&] { return session.shown_numbers().size() >= before + 15; }, 10s))
      << session.describe_codecs();
  for (auto* side : {&host, &player}) {
    const auto closed = side->wait_for_event("closed", 0ms);
    EXPECT_FALSE(closed) << (side == &host ? "Host: " : "Player: ") << closed.value_or(json()).dump();
  }
}

// The Player's media offer is held back from the Host until the link has lost
// every packet long enough for both sides to start recovering, so the Host
// makes its media channels while its transport cannot be written; its answer
// goes back as usual and the link carries again. The recovery ends in the
// first media readiness and the pictures flow.
TEST(Recovery, AMediaOfferAnsweredWhileTheLinkLosesEverythingCarriesMediaOnceTheLinkIsBack) {
  std::mutex held_mutex;
  std::optional<json> held;  // the Player's media offer; guarded by held_mutex
  std::atomic<bool> player_bound{false};
  // Declared after what its peers' relay reads, so that it goes first.
  FlowingSession flowing{link::LinkSettings{}};
  const auto hold_media_offer = [&](MediaSession& made) {
    auto relayed = made.player.on_event;
    made.player.on_event = [&, relayed](HostSide& side, const json& event) {
      if (named(event, "bound")) player_bound = true;
      if (player_bound.load() && named(event, "description") && event.value("type", "") == "offer") {
        std::lock_guard lock(held_mutex);
        if (!held) {
          link::DirectionSettings lost;
          lost.loss = 1.0;
          flowing.network.link().set(link::LinkSettings::both(lost));
          held = event;
          return;
        }
      }
      relayed(side, event);
    };
  };
  ASSERT_TRUE(flowing.make(60000, json::object(), {.before_create = hold_media_offer}));
  auto& session = *flowing.session;
  auto& host = session.host;
  auto& player = session.player;
  ASSERT_TRUE(session.bind());
  const auto held_offer = [&] {
    std::lock_guard lock(held_mutex);
    return held;
  };
  ASSERT_TRUE(eventually([&] { return held_offer().has_value(); }, 10s))
      << "the Player never offered media; Player: " << event_names(player);
  flowing.start_feeds();
  for (auto* side : {&host, &player}) {
    ASSERT_TRUE(side->wait_for_event("recovering", 20s)) << "the link losing everything was not noticed";
  }
  ASSERT_FALSE(has_event(host, "media_ready") || has_event(player, "media_ready"));

  // The media offer and answer while nothing crosses the link.
  const auto offer = *held_offer();
  const auto descriptions = [&] { return count(host.events(), "description"); };
  const auto answered_before = descriptions();
  ASSERT_EQ(orv_webrtc_description(host.handle(), "offer", offer["sdp"].get<std::string>().c_str(),
                                   offer["negotiation_epoch"].get<int>()),
            1);
  ASSERT_TRUE(eventually([&] { return descriptions() > answered_before; }, 10s))
      << "the Host never answered; Host: " << event_names(host);
  std::this_thread::sleep_for(500ms);
  flowing.network.link().set(link::LinkSettings{});

  for (auto* side : {&host, &player}) {
    ASSERT_TRUE(side->wait_for_event("media_ready", 20s))
        << (side == &host ? "Host" : "Player") << ": " << event_names(*side) << "; " << session.describe_codecs();
  }
  EXPECT_TRUE(eventually([&] { return session.shown_numbers().size() >= 10; }, 10s))
      << session.shown_numbers().size() << " pictures shown; " << session.describe_codecs()
      << "; Host: " << event_names(host) << "; Player: " << event_names(player);
  EXPECT_EQ(session.unreadable.load(), 0);
}

// The host application cancels from inside the `permitted` the session tick
// asks first (and still answers 1): the cancel is what ends the session, not
// a recovery that finds the permission gone.
TEST(Recovery, ACancelInsideTheTicksPermissionCheckEndsTheSessionAsCancelled) {
  // Read by the Host's callbacks: declared before the peers, so they outlive them.
  std::atomic<std::thread::id> peer_thread{};
  std::atomic<bool> armed{false};
  std::atomic<int> cancels{0};
  Clock::time_point last_call{};  // peer thread only
  FlowingSession flowing;
  const auto cancel_in_tick = [&](MediaSession& made) {
    auto relayed = made.host.on_event;
    made.host.on_event = [&, relayed](HostSide& side, const json& event) {
      peer_thread = std::this_thread::get_id();  // events come on the peer thread
      relayed(side, event);
    };
    made.host.on_permitted = [&] {
      if (std::this_thread::get_id() != peer_thread.load()) return;
      // The tick runs every 10 ms and asks first: a call after a pause of the
      // peer thread's questions is a tick's first.
      const auto now = Clock::now();
      const bool tick_first = now - last_call >= 5ms;
      last_call = now;
      if (tick_first && armed.load() && cancels.load() == 0) {
        ++cancels;
        orv_webrtc_cancel(flowing.session->host.handle());
      }
    };
  };
  ASSERT_TRUE(flowing.make(60000, json::object(), {.before_create = cancel_in_tick}));
  auto& host = flowing.session->host;
  ASSERT_TRUE(flowing.session->start()) << flowing.describe();
  const auto seen = host.events().size();
  armed = true;
  EXPECT_EQ(closed_reason(host, 5s), "LOCAL_CANCELLED");
  EXPECT_EQ(cancels.load(), 1);
  const auto events = host.events();
  for (const char* name : {"input_released", "stream_closed", "recovering", "media_ended"}) {
    EXPECT_FALSE(position(events, name, seen)) << name << " after the cancel";
  }
}

// While input packets flow on both input kinds, the Player's application
// pauses media; the Host releases input: no `on_input` of either kind follows
// its "input_released".
TEST(Recovery, NoInputReachesTheHostAfterItsRelease) {
  // Written by the Host's callbacks: declared before the peers, so they outlive them.
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex: "event <name>" or "input <kind>"
  FlowingSession flowing;
  const auto record = [&](MediaSession& made) {
    auto relayed = made.host.on_event;
    made.host.on_event = [&, relayed](HostSide& side, const json& event) {
      {
        std::lock_guard lock(mutex);
        seen.push_back("event " + event.value("event", ""));
      }
      relayed(side, event);
    };
    made.host.on_input_packet = [&](const void* packet, unsigned len) {
      const auto* bytes = static_cast<const std::uint8_t*>(packet);
      std::lock_guard lock(mutex);
      seen.push_back(std::string("input ") + (len > 5 && bytes[5] == 'o' ? "input-ordered" : "input"));
    };
  };
  ASSERT_TRUE(flowing.start(5, json::object(), json{"screen", "audio", "input"}, {.before_create = record}))
      << flowing.describe();
  auto& session = *flowing.session;
  auto& player = session.player;
  const std::string unordered = "a0000000000000000000000000000001";
  const std::string ordered = "a0000000000000000000000000000002";
  ASSERT_EQ(orv_webrtc_open(player.handle(), "input", unordered.c_str()), 1);
  ASSERT_EQ(orv_webrtc_open(player.handle(), "input-ordered", ordered.c_str()), 1);
  ASSERT_TRUE(stream_event(player, "stream_open", unordered));
  ASSERT_TRUE(stream_event(player, "stream_open", ordered));

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    std::vector<std::uint8_t> packet(40, 0);
    while (writing.load()) {
      packet[4] = 3;  // for the Host, on "input"
      packet[5] = 'u';
      orv_webrtc_input(player.handle(), packet.data(), static_cast<unsigned>(packet.size()));
      packet[4] = 5;  // either direction, on "input-ordered"
      packet[5] = 'o';
      orv_webrtc_write(player.handle(), ordered.c_str(), packet.data(), static_cast<unsigned>(packet.size()));
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto inputs_of = [&](const std::string& kind) {
    std::lock_guard lock(mutex);
    return std::count(seen.begin(), seen.end(), "input " + kind);
  };
  const bool flowing_input =
      eventually([&] { return inputs_of("input") >= 5 && inputs_of("input-ordered") >= 5; }, 10s);
  const auto pause = json{{"op", "pause_media"}, {"media_epoch", 2}, {"binding_digest", session.digest}}.dump();
  const int paused = orv_webrtc_write(player.handle(), internet_attempt_id, pause.data(),
                                      static_cast<unsigned>(pause.size()));
  const bool recovered = session.host.wait_for_event("recovered", 20s) && player.wait_for_event("recovered", 20s);
  std::this_thread::sleep_for(500ms);  // the writer goes on a while
  writing = false;
  writer.join();
  ASSERT_TRUE(flowing_input) << "input: " << inputs_of("input") << ", input-ordered: " << inputs_of("input-ordered");
  ASSERT_EQ(paused, 1);
  ASSERT_TRUE(recovered);

  std::lock_guard lock(mutex);
  const auto released = std::find(seen.begin(), seen.end(), "event input_released");
  ASSERT_NE(released, seen.end());
  std::vector<std::string> late;
  std::copy_if(released, seen.end(), std::back_inserter(late),
               [](const std::string& entry) { return entry.starts_with("input "); });
  EXPECT_TRUE(late.empty()) << late.size() << " input packets after input_released, the first on \""
                            << (late.empty() ? "" : late.front().substr(6)) << "\"";
}

TEST(Recovery, ACutLongerThanTheAttemptEndsTheSession) {
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start(10)) << flowing.describe();
  auto& player = flowing.session->player;
  auto& host = flowing.session->host;
  ASSERT_TRUE(flowing.network.cut());
  ASSERT_TRUE(player.wait_for_event("recovering", 30s));
  const auto started = Clock::now();
  EXPECT_EQ(closed_reason(player, 30s), "RTC_RECOVERY_ENDED");
  // Fifteen seconds after its start, not before.
  EXPECT_GE(Clock::now() - started, 14s);
  EXPECT_EQ(closed_reason(host, 30s), "RTC_RECOVERY_ENDED");
  EXPECT_EQ(count(player.events(), "recovered"), 0u);
  EXPECT_LE(count(player.events(), "reconnecting"), 2u);
}

TEST(Recovery, APauseFromTheOtherSideRecoversBothSidesWithoutARestart) {
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start(10)) << flowing.describe();
  auto& session = *flowing.session;
  // The Player's host application writes the pause on the bootstrap stream
  // itself; the Host pauses, and its own pause makes the Player follow.
  const auto pause = json{{"op", "pause_media"}, {"media_epoch", 2}, {"binding_digest", session.digest}}.dump();
  ASSERT_EQ(orv_webrtc_write(session.player.handle(), internet_attempt_id, pause.data(),
                             static_cast<unsigned>(pause.size())),
            1);
  for (auto* side : {&session.host, &session.player}) {
    const auto recovered = side->wait_for_event("recovered", 20s);
    ASSERT_TRUE(recovered);
    EXPECT_EQ((*recovered)["media_epoch"], 2);
    EXPECT_EQ(count(side->events(), "reconnecting"), 0u);  // ICE never went away
  }
  EXPECT_TRUE(eventually([&] { return session.shown_in_epoch(2).size() >= 10; }, 20s)) << session.describe_codecs();
}

TEST(Recovery, WithInputGrantedTheResumeAsksForCaptureAndATelevisionNeverRecovers) {
  const json with_input = {"screen", "audio", "input"};
  {
    SCOPED_TRACE("input granted");
    FlowingSession flowing;
    ASSERT_TRUE(flowing.start(10, json::object(), with_input)) << flowing.describe();
    auto& player = flowing.session->player;
    ASSERT_TRUE(flowing.network.cut());
    ASSERT_TRUE(player.wait_for_event("recovering", 30s));
    ASSERT_TRUE(flowing.network.restore());
    for (auto* side : {&flowing.session->host, &player}) {
      const auto recovered = side->wait_for_event("recovered", 30s);
      ASSERT_TRUE(recovered);
      EXPECT_EQ((*recovered)["capture_required"], true);
    }
  }
  {
    SCOPED_TRACE("television with input granted");
    FlowingSession flowing;
    ASSERT_TRUE(flowing.start(10, {{"android_tv", true}}, with_input)) << flowing.describe();
    ASSERT_TRUE(flowing.network.cut());
    for (auto* side : {&flowing.session->host, &flowing.session->player}) {
      EXPECT_EQ(closed_reason(*side, 30s), "RTC_RECOVERY_ENDED");
      EXPECT_FALSE(has_event(*side, "recovering"));
    }
  }
}

// The routes the statistics reported on one side: "ready"'s, then every "route".
std::vector<std::string> routes(HostSide& side) {
  std::vector<std::string> seen;
  for (const auto& event : side.events()) {
    if (named(event, "ready") || named(event, "route")) seen.push_back(event["route"]);
  }
  return seen;
}

TEST(Route, ASessionForcedThroughTheRelayReportsRelay) {
  FlowingSession flowing;
  // No direct UDP at all: pictures can only arrive through the TURN server.
  ASSERT_TRUE(flowing.network.ready()) << flowing.network.problem();
  ASSERT_TRUE(flowing.block_direct_path()) << flowing.network.problem();
  ASSERT_TRUE(flowing.start_relayed(20, /*relay_only=*/true)) << flowing.describe();
  for (auto* side : {&flowing.session->host, &flowing.session->player}) {
    EXPECT_EQ(routes(*side), std::vector<std::string>{"relay"});
    const auto stats = side->wait_for_event("stats", 5s);
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["route"], "relay");
  }
}

TEST(Route, ASwitchFromTheDirectPathToTheRelayIsAnnouncedOnce) {
  FlowingSession flowing;
  ASSERT_TRUE(flowing.start_relayed(20, /*relay_only=*/false)) << flowing.describe();
  auto& session = *flowing.session;
  for (auto* side : {&session.host, &session.player}) ASSERT_EQ(routes(*side), std::vector<std::string>{"direct"});

  ASSERT_TRUE(flowing.block_direct_path()) << flowing.network.problem();
  const auto shown_before = session.shown_numbers().size();
  for (auto* side : {&session.host, &session.player}) {
    ASSERT_TRUE(side->wait_for([](const json& e) { return named(e, "route"); }, 40s));
  }
  // Pictures go on through the relay, and a few more statistics cycles bring
  // no further route change.
  EXPECT_TRUE(eventually([&] { return session.shown_numbers().size() >= shown_before + 60; }, 30s))
      << session.describe_codecs();
  for (auto* side : {&session.host, &session.player}) {
    EXPECT_EQ(routes(*side), (std::vector<std::string>{"direct", "relay"}));
  }
  EXPECT_FALSE(has_event(session.host, "closed"));
  EXPECT_FALSE(has_event(session.player, "closed"));
}

}  // namespace
}  // namespace orv::test
