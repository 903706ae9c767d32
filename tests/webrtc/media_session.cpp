/*
 * Builds a Host and a Player in one process, wires their signalling together and takes them to
 * flowing media for the tests. The constructor connects codecs and callbacks first and creates the
 * peers last; `bind` then negotiates and binds both sides, and `start` adds the wait for media.
 * Decoded pictures come back through the Player's video callback, which reads the number drawn in
 * each one and stores it with its epoch. Callbacks and test code share those lists, so both go
 * through `mutex`.
 */
#include "media_session.h"

#include <gtest/gtest.h>

#include <iostream>

#include "binding_documents.h"
#include "orv/internet/canonical.h"
#include "session_events.h"

namespace orv::test {

const Codec h264{"h264", "constrained-baseline",
                 {{"name", "H264"},
                  {"parameters",
                   {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}}}}};
const Codec hevc{"hevc", "main", {{"name", "H265"}, {"parameters", json::object()}}};
const Codec av1{"av1", "main", {{"name", "AV1"}, {"parameters", json::object()}}};

json media_of(const Codec& codec) {
  auto media = media_profile();
  media["width"] = 320;
  media["height"] = 180;
  media["fps"] = 30;
  media["bitrate_mbps"] = 3;
  media["codec"] = codec.codec;
  media["codec_profile"] = codec.profile;
  return media;
}

json config_of(const std::string& role, const Codec& codec, int remaining_ms) {
  auto config = bindable_config(role);
  config["media"] = media_of(codec);
  // The list holds one format, the same codec that `media` names, so the two parts of the
  // configuration agree.
  config["video_formats"] = json::array({codec.format});
  config["remaining_ms"] = remaining_ms;
  return config;
}

// The returned backend carries this probe as its `user`, so the probe must stay in place for as
// long as a peer can call it.
orv_webrtc_decoder_backend FirstUnitProbe::backend() {
  orv_webrtc_decoder_backend wrapped = inner;
  wrapped.user = this;
  wrapped.start = [](void* user, const char* json, unsigned len) {
    auto& self = *static_cast<FirstUnitProbe*>(user);
    return self.inner.start(self.inner.user, json, len);
  };
  wrapped.decode = [](void* user, void* peer, const orv_webrtc_encoded* unit) {
    auto& self = *static_cast<FirstUnitProbe*>(user);
    int unset = -1;
    // The exchange succeeds only while the value is still -1. A key frame followed by delta units
    // leaves 1, and a delta unit arriving first leaves 0 for good.
    self.first_keyframe.compare_exchange_strong(unset, unit->keyframe != 0 ? 1 : 0);
    return self.inner.decode(self.inner.user, peer, unit);
  };
  wrapped.stop = [](void* user) {
    auto& self = *static_cast<FirstUnitProbe*>(user);
    self.inner.stop(self.inner.user);
  };
  wrapped.reset = [](void* user) {
    auto& self = *static_cast<FirstUnitProbe*>(user);
    return self.inner.reset(self.inner.user);
  };
  return wrapped;
}

MediaSession::MediaSession(const Codec& chosen, int remaining_ms, const SplitNetwork* network, const json& extra,
                           const SessionHooks& hooks)
    : codec(chosen),
      encoder(hooks.encoded ? hooks.encoded : engine_encoded_delivery()),
      decoder(ledger, hooks.decoded ? hooks.decoded : engine_decoded_delivery()) {
  relay(host, player);
  relay(player, host);
  host.encoder_backend = encoder.backend();
  // `inner` must be set before `probe.backend()`, which copies it and forwards to it.
  probe.inner = decoder.backend();
  player.decoder_backend = probe.backend();
  player.on_video_frame = [this](const orv_webrtc_frame& frame) {
    const auto number = read_number(picture_of(frame));
    if (!number) {
      ++unreadable;
      return;
    }
    std::lock_guard lock(mutex);
    // Both lists grow under one lock, so index i names the same picture in each; `shown_in_epoch`
    // depends on that.
    shown.push_back(*number);
    shown_epochs.push_back(frame.epoch);
  };
  player.on_audio = [this](const std::int16_t* pcm, unsigned frames, std::int64_t) {
    audio_frames += frames;
    std::lock_guard lock(mutex);
    // Keeps about four seconds of 48 kHz stereo, 384000 samples. The size is tested before the
    // append, so the last block may run past the limit; `audio_frames` goes on counting
    // afterwards.
    if (audio.size() < 48000 * 2 * 4) audio.insert(audio.end(), pcm, pcm + frames * 2);
  };
  auto host_config = config_of("host", codec, remaining_ms);
  auto player_config = config_of("player", codec, remaining_ms);
  // `update` replaces whole top-level members: a "media" in `extra` supplants the complete profile
  // and is not merged into it.
  host_config.update(extra);
  player_config.update(extra);
  if (hooks.configure) hooks.configure(host_config, player_config);
  // Taken after `extra` and `configure` have been applied, because `bind` puts this record into
  // the binding.
  media = host_config["media"];
  if (hooks.before_create) hooks.before_create(*this);
  const auto make_host = [&] { EXPECT_NE(host.create(host_config), nullptr); };
  const auto make_player = [&] { EXPECT_NE(player.create(player_config), nullptr); };
  if (network == nullptr) {
    make_host();
    make_player();
  } else {
    network->in_host(make_host);
    network->in_player(make_player);
  }
}

// The peers go first, while the codecs, ledger and lists their callbacks use still exist; members
// are destroyed only after this body.
MediaSession::~MediaSession() {
  player.destroy();
  host.destroy();
}

bool MediaSession::bind(const json& scopes) {
  if (orv_webrtc_offer(player.handle(), 0) != 1 || orv_webrtc_open(player.handle(), "control", control_id) != 1) {
    return false;
  }
  if (!stream_event(host, "stream_open", control_id) || !stream_event(player, "stream_open", control_id)) {
    return false;
  }
  const auto offer = player.wait_for_event("description");
  const auto answer = host.wait_for_event("description");
  if (!offer || !answer) return false;
  // The Host's fingerprint comes first, from the answer, then the Player's, from the offer.
  auto binding = binding_for((*answer)["dtls_sha256"], (*offer)["dtls_sha256"], scopes);
  binding["media"] = media;
  // The digest has to follow the `media` assignment, or it would describe a different document
  // from the one both sides bind.
  digest = internet::canonical_digest(binding);
  const auto text = bind_text(binding);
  // A host binds once its side is ready.
  if (!host.wait_for_event("ready") || !player.wait_for_event("ready")) return false;
  return bind_peer(host, text) == 1 && bind_peer(player, text) == 1;
}

bool MediaSession::start(const json& scopes) {
  if (!bind(scopes)) return false;
  // A side that closed instead is reported at once.
  const auto media_ready = [](HostSide& side) {
    const auto event = side.wait_for([](const json& e) { return named(e, "media_ready") || named(e, "closed"); });
    return event && named(*event, "media_ready");
  };
  if (media_ready(host) && media_ready(player)) return true;
  // For the caller's failure message.
  for (auto* side : {&host, &player}) {
    for (const auto& event : side->events()) {
      if (!named(event, "description") && !named(event, "candidate") && !statistics_event(event)) {
        std::cerr << (side == &host ? "Host: " : "Player: ") << event.dump() << "\n";
      }
    }
  }
  return false;
}

std::string MediaSession::describe_codecs() const {
  const auto e = encoder.counters();
  const auto d = decoder.counters();
  return "encoder: started " + std::to_string(e.started) + ", calls " + std::to_string(e.calls) + ", delivered " +
         std::to_string(e.delivered) + ", refused " + std::to_string(e.refused) + ", errors " +
         std::to_string(e.errors) + " " + encoder.last_error() + "; decoder: started " + std::to_string(d.started) +
         ", calls " + std::to_string(d.calls) + ", key units " + std::to_string(d.keyframes) + ", delivered " +
         std::to_string(d.delivered) + ", refused " + std::to_string(d.refused) + ", errors " +
         std::to_string(d.errors) + " " + decoder.last_error();
}

std::vector<std::uint32_t> MediaSession::shown_numbers() {
  std::lock_guard lock(mutex);
  return shown;
}

std::vector<std::uint32_t> MediaSession::shown_in_epoch(std::uint32_t epoch) {
  std::lock_guard lock(mutex);
  std::vector<std::uint32_t> numbers;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown_epochs[i] == epoch) numbers.push_back(shown[i]);
  }
  return numbers;
}

// Equal neighbours fail too, so a picture shown twice is caught: 3, 4, 4 returns false at the
// third entry. Gaps pass, as do lists of none or one.
bool strictly_increasing(const std::vector<std::uint32_t>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}

}  // namespace orv::test
