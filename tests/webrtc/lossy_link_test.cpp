// Media over a lossy link: the Host and the Player in two network namespaces,
// joined by the link emulator dropping packets at random (the first test) or
// by a veth pair whose UDP packets nftables drops (the others). Every access
// unit that reaches the Player's decoder backend is compared byte for byte,
// NAL unit by NAL unit, with the units the Host's encoder sent (the instant
// codecs replay stored units), so a unit handed on without some of its
// packets is seen; random loss is not a loss of connectivity, so no media
// recovery starts, and pictures keep being shown at near the clean rate.
// Beside the engine, two plain library peers stream the same units over a
// link of the same loss (nftables), so what the library itself hands to its
// decoder is measured in the same run.
//
// ORV_LOSS_PERCENTS (a comma-separated list, default "3"), ORV_LOSS_SECONDS
// (default 5) and ORV_LOSS_KEY_INTERVAL (the Host encoder's own key-frame
// interval in frames, default 15; 0 for key frames only when asked) widen
// the run for measurements.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding_documents.h"
#include "frame_tag.h"
#include "host_application.h"
#include "instant_codecs.h"
#include "media_feeds.h"
#include "media_session.h"
#include "plain_video_pair.h"
#include "rtc_base/time_utils.h"
#include "session_events.h"
#include "split_network.h"
#include "test_pictures.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 360;
constexpr std::uint32_t fps = 30;

std::vector<int> loss_percents() {
  const char* text = std::getenv("ORV_LOSS_PERCENTS");
  std::vector<int> percents;
  std::stringstream in(text != nullptr ? text : "3");
  for (std::string word; std::getline(in, word, ',');) percents.push_back(std::stoi(word));
  return percents;
}

// Frames between the Host encoder's own key frames (0: only those asked for).
std::uint32_t key_interval() {
  const char* text = std::getenv("ORV_LOSS_KEY_INTERVAL");
  return text != nullptr ? static_cast<std::uint32_t>(std::atoi(text)) : fps / 2;
}

std::chrono::seconds lossy_time() {
  const char* text = std::getenv("ORV_LOSS_SECONDS");
  return std::chrono::seconds(text != nullptr ? std::atoi(text) : 5);
}

// Random loss of UDP packets in one namespace: each packet leaving it (and,
// with `inbound`, each packet entering it) is dropped with the given chance.
class RandomLoss {
 public:
  RandomLoss(SplitNetwork& network, bool player_side, bool inbound)
      : network_(network), player_side_(player_side), inbound_(inbound) {}

  bool set(int percent) {
    if (!made_) {
      made_ = nft({"add", "table", "inet", "orvloss"}) &&
              nft({"add", "chain", "inet", "orvloss", "out", "{", "type", "filter", "hook", "output", "priority", "0",
                   ";", "policy", "accept", ";", "}"}) &&
              (!inbound_ || nft({"add", "chain", "inet", "orvloss", "in", "{", "type", "filter", "hook", "input",
                                 "priority", "0", ";", "policy", "accept", ";", "}"}));
      if (!made_) return false;
    }
    if (!nft({"flush", "table", "inet", "orvloss"})) return false;
    if (percent == 0) return true;
    const auto rule = [&](const char* chain) {
      if (percent >= 100) return nft({"add", "rule", "inet", "orvloss", chain, "meta", "l4proto", "udp", "drop"});
      return nft({"add", "rule", "inet", "orvloss", chain, "meta", "l4proto", "udp", "numgen", "random", "mod", "100",
                  "lt", std::to_string(percent), "drop"});
    };
    if (!rule("out") || (inbound_ && !rule("in"))) return false;
    return true;
  }

  // From now on also drops every RTP packet entering the namespace with one of
  // these payload types (the low seven bits of the second byte of the UDP
  // payload; RTCP, STUN and DTLS never have 96..127 there).
  bool drop_payload_types(const std::vector<int>& types) {
    if (!made_ || !inbound_) return false;
    for (const int type : types) {
      if (!nft({"add", "rule", "inet", "orvloss", "in", "meta", "l4proto", "udp", "@th,73,7", std::to_string(type),
                "drop"})) {
        return false;
      }
    }
    return true;
  }

 private:
  bool nft(std::vector<std::string> words) {
    words.insert(words.begin(), "nft");
    return player_side_ ? network_.run_in_player(words) : network_.run_in_host(words);
  }

  SplitNetwork& network_;
  const bool player_side_;
  const bool inbound_;
  bool made_ = false;
};

// The NAL unit types and sizes of a unit (for failure messages), and whether
// it holds an IDR slice.
std::string describe(const std::uint8_t* data, std::size_t size);
bool key_unit(const std::uint8_t* data, std::size_t size);

// What reached a decoder: every unit compared with the units that may have
// been sent; the RTP timestamps of the intact ones in arrival order.
class DecoderLedger {
 public:
  // `intact` tells whether a unit is one of the sent ones, byte for byte.
  explicit DecoderLedger(std::function<bool(const std::uint8_t*, std::size_t)> intact) : intact_(std::move(intact)) {}

  void unit(std::uint32_t rtp_timestamp, const std::uint8_t* data, std::size_t size) {
    const bool whole = intact_(data, size);
    std::lock_guard lock(mutex_);
    if (whole) {
      timestamps_.push_back(rtp_timestamp);
      if (key_unit(data, size)) ++keys_;
    } else {
      ++damaged_;
      if (first_damage_.empty()) {
        first_damage_ =
            std::to_string(size) + " bytes at RTP timestamp " + std::to_string(rtp_timestamp) + describe(data, size);
      }
    }
  }

  struct Counts {
    std::size_t intact = 0;
    std::size_t damaged = 0;
    std::size_t keys = 0;  // intact key units
    bool in_order = true;
    std::string first_damage;
  };
  // What arrived since the last mark.
  Counts since_mark() {
    std::lock_guard lock(mutex_);
    Counts counts;
    counts.intact = timestamps_.size() - mark_;
    counts.damaged = damaged_;
    counts.keys = keys_;
    counts.first_damage = first_damage_;
    for (std::size_t i = std::max<std::size_t>(mark_, 1); i < timestamps_.size(); ++i) {
      if (static_cast<std::int32_t>(timestamps_[i] - timestamps_[i - 1]) <= 0) counts.in_order = false;
    }
    return counts;
  }
  void mark() {
    std::lock_guard lock(mutex_);
    mark_ = timestamps_.size();
    damaged_ = 0;
    keys_ = 0;
    first_damage_.clear();
  }

 private:
  const std::function<bool(const std::uint8_t*, std::size_t)> intact_;
  std::mutex mutex_;
  std::vector<std::uint32_t> timestamps_;  // guarded by mutex_
  std::size_t mark_ = 0;                   // guarded by mutex_
  std::size_t damaged_ = 0;                // guarded by mutex_
  std::size_t keys_ = 0;                   // guarded by mutex_
  std::string first_damage_;               // guarded by mutex_
};

// The NAL units of an Annex-B access unit, without their start codes and
// without access unit delimiters: the library's packetizer leaves the
// delimiters out and its depacketizer writes every start code in four bytes,
// whatever length the encoder used, so units are compared NAL unit by NAL
// unit.
std::vector<std::span<const std::uint8_t>> nal_units(const std::uint8_t* data, std::size_t size) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t begin = size;  // of the current unit's payload
  for (std::size_t i = 0; i + 2 < size; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
    if (begin < size) {
      std::size_t end = i;
      while (end > begin && data[end - 1] == 0) --end;  // the zero of a four-byte start code
      if (end > begin && (data[begin] & 0x1f) != 9) units.emplace_back(data + begin, end - begin);
    }
    begin = i + 3;
    i += 2;
  }
  if (begin < size && (data[begin] & 0x1f) != 9) units.emplace_back(data + begin, size - begin);
  if (units.empty()) units.emplace_back(data, size);  // not Annex B: the bytes themselves
  return units;
}

bool same(const std::vector<std::uint8_t>& stored, const std::uint8_t* data, std::size_t size) {
  const auto expected = nal_units(stored.data(), stored.size());
  const auto got = nal_units(data, size);
  return std::equal(expected.begin(), expected.end(), got.begin(), got.end(),
                    [](auto a, auto b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); });
}

bool key_unit(const std::uint8_t* data, std::size_t size) {
  for (auto unit : nal_units(data, size)) {
    if ((unit[0] & 0x1f) == 5) return true;
  }
  return false;
}

std::string describe(const std::uint8_t* data, std::size_t size) {
  std::string text = " [";
  for (auto unit : nal_units(data, size)) text += std::to_string(unit[0] & 0x1f) + ":" + std::to_string(unit.size()) + " ";
  return text + "]";
}

// The stored units of the run, encoded once (640x360 H.264: a key unit of
// a dozen packets).
const InstantEncoder& stored_units() {
  static const InstantEncoder units("h264", width, height);
  return units;
}

bool one_of_the_stored(const std::uint8_t* data, std::size_t size) {
  const auto& units = stored_units();
  if (same(units.key_unit(), data, size)) return true;
  for (std::size_t i = 0; i < units.delta_units(); ++i) {
    if (same(units.delta_unit(i), data, size)) return true;
  }
  return false;
}

// The plain peers' units carry their picture's tag before the first slice.
bool one_of_the_stored_tagged(const std::uint8_t* data, std::size_t size) {
  const auto number = read_tag(data, size);
  if (!number) return false;
  const auto& units = stored_units();
  std::vector<std::uint8_t> tagged;
  const auto matches = [&](const std::vector<std::uint8_t>& unit) {
    tagged.resize(unit.size() + tag_size);
    write_tagged(unit.data(), unit.size(), *number, tagged.data());
    return same(tagged, data, size);
  };
  if (matches(units.key_unit())) return true;
  for (std::size_t i = 0; i < units.delta_units(); ++i) {
    if (matches(units.delta_unit(i))) return true;
  }
  return false;
}

// The engine's Host (replaying the stored units) and Player (whose decoder
// backend records every unit it is given), bound and media-ready.
struct EngineSession {
  SplitNetwork& network;
  HostSide host, player;
  PictureLedger ledger;
  InstantEncoder encoder{stored_units(), engine_encoded_delivery()};
  InstantDecoder decoder{ledger};
  DecoderLedger decoded{one_of_the_stored};
  orv_webrtc_decoder_backend inner{};
  orv_webrtc_video_backend encoder_inner{};
  const bool periodic_keys;
  std::atomic<std::uint32_t> encoded{0};
  std::atomic<std::uint32_t> asked_keys{0};  // key frames the library asked the encoder for
  std::atomic<std::uint64_t> shown{0};
  std::atomic<std::uint32_t> last_shown_rtp{0};  // of the last picture shown
  std::atomic<bool> shown_out_of_order{false};   // a picture shown after a later one
  std::optional<ToneFeed> tone;
  std::optional<PictureFeed> feed;

  // With `own_key_frames`, the Host's encoder makes a key frame every
  // key_interval() frames besides those asked for.
  explicit EngineSession(SplitNetwork& split, bool own_key_frames = true)
      : network(split), periodic_keys(own_key_frames) {
    relay(host, player);
    relay(player, host);
    // The host's encoder may make its own key frames (as an encoder with a
    // short key-frame interval does), besides those asked for.
    encoder_inner = encoder.backend();
    orv_webrtc_video_backend keyed = encoder_inner;
    keyed.user = this;
    keyed.start = [](void* user, const char* text, unsigned len) {
      auto& self = *static_cast<EngineSession*>(user);
      return self.encoder_inner.start(self.encoder_inner.user, text, len);
    };
    keyed.encode = [](void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) {
      auto& self = *static_cast<EngineSession*>(user);
      const auto interval = self.periodic_keys ? key_interval() : 0;
      const bool periodic = interval > 0 && self.encoded.fetch_add(1) % interval == 0;
      if (keyframe != 0) ++self.asked_keys;
      return self.encoder_inner.encode(self.encoder_inner.user, peer, frame, keyframe != 0 || periodic ? 1 : 0);
    };
    keyed.rates = [](void* user, unsigned bitrate, double rate) {
      auto& self = *static_cast<EngineSession*>(user);
      return self.encoder_inner.rates(self.encoder_inner.user, bitrate, rate);
    };
    keyed.stop = [](void* user) {
      auto& self = *static_cast<EngineSession*>(user);
      self.encoder_inner.stop(self.encoder_inner.user);
    };
    host.encoder_backend = keyed;
    inner = decoder.backend();
    orv_webrtc_decoder_backend checked = inner;
    checked.user = this;
    checked.decode = [](void* user, void* peer, const orv_webrtc_encoded* unit) {
      auto& self = *static_cast<EngineSession*>(user);
      self.decoded.unit(unit->rtp_timestamp, static_cast<const std::uint8_t*>(unit->data), unit->size);
      return self.inner.decode(self.inner.user, peer, unit);
    };
    checked.start = [](void* user, const char* text, unsigned len) {
      auto& self = *static_cast<EngineSession*>(user);
      return self.inner.start(self.inner.user, text, len);
    };
    checked.stop = [](void* user) {
      auto& self = *static_cast<EngineSession*>(user);
      self.inner.stop(self.inner.user);
    };
    checked.reset = [](void* user) {
      auto& self = *static_cast<EngineSession*>(user);
      return self.inner.reset(self.inner.user);
    };
    player.decoder_backend = checked;
    player.on_video_frame = [this](const orv_webrtc_frame& frame) {
      const std::uint32_t before = last_shown_rtp.exchange(frame.rtp_timestamp);
      if (shown.fetch_add(1) > 0 && static_cast<std::int32_t>(frame.rtp_timestamp - before) <= 0) {
        shown_out_of_order = true;
      }
    };
    auto host_config = config_of("host", h264, 60000);
    auto player_config = config_of("player", h264, 60000);
    for (auto* config : {&host_config, &player_config}) {
      (*config)["media"]["width"] = width;
      (*config)["media"]["height"] = height;
      (*config)["media"]["fps"] = fps;
      (*config)["media"]["bitrate_mbps"] = 8;
    }
    network.in_host([&] { EXPECT_NE(host.create(host_config), nullptr); });
    network.in_player([&] { EXPECT_NE(player.create(player_config), nullptr); });
  }

  ~EngineSession() {
    if (feed) feed->stop();
    if (tone) tone->stop();
    player.destroy();
    host.destroy();
  }

  // Offers, opens the control stream and waits for both descriptions; the
  // binding text for them.
  std::optional<std::string> negotiate() {
    if (orv_webrtc_offer(player.handle(), 0) != 1 || orv_webrtc_open(player.handle(), "control", control_id) != 1) {
      return std::nullopt;
    }
    const auto offer = player.wait_for_event("description", 10s);
    const auto answer = host.wait_for_event("description", 10s);
    if (!offer || !answer) return std::nullopt;
    auto binding = binding_for((*answer)["dtls_sha256"], (*offer)["dtls_sha256"], json{"screen", "audio"});
    auto media = media_of(h264);
    media["width"] = width;
    media["height"] = height;
    media["fps"] = fps;
    media["bitrate_mbps"] = 8;
    binding["media"] = media;
    return bind_text(binding);
  }

  void start_feeds() {
    tone.emplace(host, 0, 0);
    feed.emplace(host, ledger, width, height, fps, PictureFeed::Submitted{}, PictureFeed::Content::number_only);
  }
};

std::string events_of(HostSide& side) {
  std::string text;
  for (const auto& event : side.events()) {
    if (!statistics_event(event) && !named(event, "candidate") && !named(event, "description")) {
      text += event.dump() + " ";
    }
  }
  return text;
}

struct Figures {
  std::size_t submitted = 0;
  std::uint32_t asked_keys = 0;  // engine: key frames the library asked the Host's encoder for
  DecoderLedger::Counts counts;
  double clean_rate = 0, lossy_rate = 0;  // engine: pictures shown per second before and under the loss
  bool shown_in_order = true;             // engine: every shown picture later than the one before
};

// The engine over the link emulator: clean until 20 pictures were shown and
// for two seconds more (the clean rate), then `percent` % random loss in both
// directions for the run's time.
Figures engine_run(int percent, bool& recovered_or_closed, std::string& events) {
  SplitNetwork network(link::LinkSettings{});
  if (!network.ready()) {
    ADD_FAILURE() << "cannot make the two network namespaces: " << network.problem();
    return {};
  }
  EngineSession session(network);
  const auto text = session.negotiate();
  if (!text || !session.host.wait_for_event("ready") || !session.player.wait_for_event("ready") ||
      bind_peer(session.host, *text) != 1 || bind_peer(session.player, *text) != 1 ||
      !session.host.wait_for_event("media_ready") || !session.player.wait_for_event("media_ready")) {
    ADD_FAILURE() << "no media-ready session: " << events_of(session.host) << "| " << events_of(session.player);
    return {};
  }
  session.start_feeds();
  if (!eventually([&] { return session.shown.load() >= 20; }, 20s)) {
    const auto counts = session.decoded.since_mark();
    ADD_FAILURE() << "no pictures on a clean link: " << session.shown << " shown, " << counts.intact << " intact, "
                  << counts.damaged << " damaged units (first: " << counts.first_damage << "); "
                  << events_of(session.host) << "| " << events_of(session.player);
    return {};
  }
  Figures figures;
  const auto rate_over = [&](std::chrono::seconds span) {
    const auto before = session.shown.load();
    const auto begin = Clock::now();
    std::this_thread::sleep_for(span);
    return static_cast<double>(session.shown.load() - before) /
           std::chrono::duration<double>(Clock::now() - begin).count();
  };
  figures.clean_rate = rate_over(2s);
  link::DirectionSettings lossy;
  lossy.loss = percent / 100.0;
  network.link().set(link::LinkSettings::both(lossy));
  session.decoded.mark();
  const auto submitted_before = session.feed->submitted();
  const auto asked_before = session.asked_keys.load();
  figures.lossy_rate = rate_over(lossy_time());
  figures.asked_keys = session.asked_keys - asked_before;
  figures.counts = session.decoded.since_mark();
  figures.submitted = session.feed->submitted() - submitted_before;
  figures.shown_in_order = !session.shown_out_of_order.load();
  recovered_or_closed = false;
  for (auto* side : {&session.host, &session.player}) {
    if (has_event(*side, "recovering") || has_event(*side, "closed")) recovered_or_closed = true;
  }
  events = events_of(session.host) + "| " + events_of(session.player);
  return figures;
}

// The plain peers: the same units, the same loss from the start.
Figures plain_run(int percent) {
  SplitNetwork network;
  if (!network.ready()) {
    ADD_FAILURE() << "cannot make the two network namespaces: " << network.problem();
    return {};
  }
  // Both peers live in the Host's namespace and talk through its loopback:
  // every packet leaves the namespace's output once.
  RandomLoss loss(network, /*player_side=*/false, /*inbound=*/false);
  DecoderLedger decoded{one_of_the_stored_tagged};
  PlainVideoSetup setup;
  setup.width = width;
  setup.height = height;
  setup.fps = fps;
  setup.max_bitrate_bps = 8'000'000;
  setup.key_unit = stored_units().key_unit();
  // The replaying encoder sends its key unit only when asked; the key unit
  // among the deltas stands for a short key-frame interval (the receiver
  // tells a key frame by its IDR slice, whatever the sender's frame type).
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < stored_units().delta_units(); ++i) {
      setup.delta_units.push_back(stored_units().delta_unit(i));
    }
  }
  setup.delta_units.push_back(stored_units().key_unit());
  PlainVideoProbes probes;
  probes.decoding = [&decoded](std::uint32_t rtp, const std::uint8_t* data, std::size_t size) {
    decoded.unit(rtp, data, size);
  };
  std::optional<PlainVideoPair> pair;
  bool started = false;
  network.in_host([&] {
    pair.emplace(setup, probes);
    started = pair->start();
  });
  if (!started) {
    ADD_FAILURE() << "the plain peers did not connect";
    return {};
  }
  std::atomic<bool> running{true};
  std::atomic<std::uint32_t> submitted{0};
  std::thread feed([&] {
    auto next = Clock::now();
    for (std::uint32_t number = 1; running; ++number) {
      pair->submit(number, rtc::TimeMicros());
      submitted = number;
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
  });
  const bool flowing = eventually([&] { return decoded.since_mark().intact >= 20; }, 20s);
  Figures figures;
  if (flowing && loss.set(percent)) {
    decoded.mark();
    const auto before = submitted.load();
    std::this_thread::sleep_for(lossy_time());
    figures.counts = decoded.since_mark();
    figures.submitted = submitted - before;
  } else {
    const auto counts = decoded.since_mark();
    ADD_FAILURE() << "no units through the plain peers: " << counts.intact << " intact, " << counts.damaged
                  << " damaged (first: " << counts.first_damage << ")";
  }
  running = false;
  feed.join();
  pair.reset();
  return figures;
}

TEST(LossyLink, EveryUnitReachesTheDecoderWholeAndInOrderAndNoRecoveryStarts) {
  for (const int percent : loss_percents()) {
    SCOPED_TRACE(std::to_string(percent) + " % loss");
    bool recovered_or_closed = true;
    std::string events;
    const auto engine = engine_run(percent, recovered_or_closed, events);
    const auto plain = plain_run(percent);
    std::printf("loss %d %%: engine %zu intact (%zu key), %zu damaged of %zu sent%s, %.1f pictures/s (clean %.1f); "
                "plain peers %zu intact (%zu key), %zu damaged of %zu sent%s; engine session %s, %u key frames asked "
                "for\n",
                percent, engine.counts.intact, engine.counts.keys, engine.counts.damaged, engine.submitted,
                engine.counts.in_order ? "" : " (out of order)", engine.lossy_rate, engine.clean_rate,
                plain.counts.intact, plain.counts.keys,
                plain.counts.damaged, plain.submitted, plain.counts.in_order ? "" : " (out of order)",
                recovered_or_closed ? "recovering or closed" : "going on", engine.asked_keys);
    EXPECT_GT(engine.submitted, 0u);
    EXPECT_EQ(engine.counts.damaged, 0u) << "first: " << engine.counts.first_damage;
    EXPECT_TRUE(engine.counts.in_order);
    EXPECT_TRUE(engine.shown_in_order);
    // At least four in five of the pictures sent meanwhile reach the decoder,
    // and pictures are shown at four fifths of the clean rate or more.
    EXPECT_GE(engine.counts.intact * 5, engine.submitted * 4);
    EXPECT_GT(engine.clean_rate, fps * 0.8);
    EXPECT_GE(engine.lossy_rate, engine.clean_rate * 0.8);
    EXPECT_FALSE(recovered_or_closed) << events;
    // The library's own frame assembly hands on whole units too.
    EXPECT_EQ(plain.counts.damaged, 0u) << "first: " << plain.counts.first_damage;
  }
}

// The retransmission payload types of the last description `side` made.
std::vector<int> rtx_payload_types(HostSide& side) {
  std::string sdp;
  for (const auto& event : side.events()) {
    if (named(event, "description")) sdp = event.value("sdp", "");
  }
  std::vector<int> types;
  std::stringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    const std::string prefix = "a=rtpmap:";
    const auto space = line.find(' ');
    if (line.rfind(prefix, 0) == 0 && space != std::string::npos && line.compare(space + 1, 4, "rtx/") == 0) {
      types.push_back(std::stoi(line.substr(prefix.size(), space - prefix.size())));
    }
  }
  return types;
}

// The count `member` of the side's video (`role`: "sender" or "receiver") in
// its latest "stats" event that has it; 0 before one.
double latest_video_count(HostSide& side, const char* role, const char* member) {
  const json::json_pointer where("/" + std::string(role) + "/video/" + member);
  double count = 0;
  for (const auto& event : side.events()) {
    if (named(event, "stats") && event.contains(where) && event.at(where).is_number()) {
      count = event.at(where).get<double>();
    }
  }
  return count;
}

// Without retransmissions a lost packet is lost for good: the frames that
// miss it never reach the decoder, the Player asks for a key frame and the
// Host's encoder is told to make one; nothing damaged is decoded meanwhile.
// Both sides' "stats" count the requests: the Player's those it sent, the
// Host's those it received.
TEST(LossyLink, WithoutRetransmissionsALossBringsAKeyFrameRequestNotADamagedUnit) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  RandomLoss loss(network, /*player_side=*/true, /*inbound=*/true);
  EngineSession session(network, /*own_key_frames=*/false);
  const auto text = session.negotiate();
  ASSERT_TRUE(text);
  ASSERT_TRUE(session.host.wait_for_event("ready") && session.player.wait_for_event("ready"));
  ASSERT_EQ(bind_peer(session.host, *text), 1);
  ASSERT_EQ(bind_peer(session.player, *text), 1);
  ASSERT_TRUE(session.host.wait_for_event("media_ready") && session.player.wait_for_event("media_ready"));
  const auto rtx = rtx_payload_types(session.host);
  ASSERT_FALSE(rtx.empty()) << "no retransmission codec negotiated";
  session.start_feeds();
  ASSERT_TRUE(eventually([&] { return session.shown.load() >= 20; }, 20s));
  // 1 %: a key frame of some 30 packets then comes whole often enough (at 3 %
  // only two in five do, and every lost one costs another request).
  ASSERT_TRUE(loss.set(1));
  ASSERT_TRUE(loss.drop_payload_types(rtx));
  session.decoded.mark();
  const auto asked_before = session.asked_keys.load();
  // Key frames asked for, and one of them decoded whole.
  EXPECT_TRUE(eventually([&] { return session.asked_keys.load() >= asked_before + 2 && session.decoded.since_mark().keys >= 1; },
                         25s))
      << "key frames asked for: " << session.asked_keys - asked_before
      << ", decoded: " << session.decoded.since_mark().keys;
  const auto counts = session.decoded.since_mark();
  EXPECT_EQ(counts.damaged, 0u) << "first: " << counts.first_damage;
  EXPECT_TRUE(counts.in_order);
  for (auto* side : {&session.host, &session.player}) EXPECT_FALSE(has_event(*side, "recovering"));
  // The next statistics (once a second) carry the requests so far.
  const auto requests = [&](HostSide& side, const char* role) {
    const auto keys = latest_video_count(side, role, "pliCount") + latest_video_count(side, role, "firCount");
    return std::to_string(static_cast<long long>(latest_video_count(side, role, "nackCount"))) + " NACK, " +
           std::to_string(static_cast<long long>(keys)) + " key-frame requests";
  };
  EXPECT_TRUE(eventually(
      [&] {
        for (auto [side, role] : {std::pair{&session.player, "receiver"}, std::pair{&session.host, "sender"}}) {
          if (latest_video_count(*side, role, "nackCount") < 1) return false;
          if (latest_video_count(*side, role, "pliCount") + latest_video_count(*side, role, "firCount") < 1) return false;
        }
        return true;
      },
      5s))
      << "Player: " << requests(session.player, "receiver") << "; Host: " << requests(session.host, "sender");
}

// A host application may bind as soon as both descriptions are set, before
// "ready"; over a lossy link the data channels then open later than usual.
TEST(LossyLink, ABindingMadeBeforeReadyOverALossyLinkLeadsToMedia) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  RandomLoss loss(network, /*player_side=*/true, /*inbound=*/true);
  ASSERT_TRUE(loss.set(10));
  EngineSession session(network);
  const auto text = session.negotiate();
  ASSERT_TRUE(text) << events_of(session.host) << "| " << events_of(session.player);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(bind_peer(session.host, *text), 1);
  ASSERT_EQ(bind_peer(session.player, *text), 1);
  for (auto* side : {&session.host, &session.player}) {
    EXPECT_TRUE(side->wait_for([](const json& e) { return named(e, "media_ready") || named(e, "closed"); }, 30s));
  }
  for (auto* side : {&session.host, &session.player}) {
    EXPECT_TRUE(has_event(*side, "bound"));
    EXPECT_TRUE(has_event(*side, "media_ready")) << events_of(session.host) << "| " << events_of(session.player);
    EXPECT_FALSE(has_event(*side, "closed")) << events_of(session.host) << "| " << events_of(session.player);
  }
  session.start_feeds();
  EXPECT_TRUE(eventually([&] { return session.shown.load() >= 20; }, 20s)) << "pictures shown: " << session.shown;
}

// A delay spike of up to a second (here: a second in which nothing gets
// through, the packets of it lost rather than late) is not a loss of
// connectivity; an outage of several seconds is, and starts the recovery.
TEST(LossyLink, SecondLongGapsDoNotStartARecoveryAndAnOutageDoes) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  RandomLoss loss(network, /*player_side=*/true, /*inbound=*/true);
  EngineSession session(network);
  const auto text = session.negotiate();
  ASSERT_TRUE(text);
  ASSERT_TRUE(session.host.wait_for_event("ready") && session.player.wait_for_event("ready"));
  ASSERT_EQ(bind_peer(session.host, *text), 1);
  ASSERT_EQ(bind_peer(session.player, *text), 1);
  ASSERT_TRUE(session.host.wait_for_event("media_ready") && session.player.wait_for_event("media_ready"));
  session.start_feeds();
  ASSERT_TRUE(eventually([&] { return session.shown.load() >= 20; }, 20s));
  for (int gap = 0; gap < 3; ++gap) {
    ASSERT_TRUE(loss.set(100));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(loss.set(0));
    const auto shown = session.shown.load();
    ASSERT_TRUE(eventually([&] { return session.shown.load() >= shown + 15; }, 10s)) << "no pictures after a gap";
  }
  for (auto* side : {&session.host, &session.player}) {
    EXPECT_FALSE(has_event(*side, "recovering")) << events_of(*side);
  }
  ASSERT_TRUE(loss.set(100));
  for (auto* side : {&session.host, &session.player}) {
    EXPECT_TRUE(side->wait_for_event("recovering", 20s)) << events_of(*side);
  }
}

}  // namespace
}  // namespace orv::test
