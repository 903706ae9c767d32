// A Host and a Player with the host application's GStreamer codecs, bound
// and media-ready, shared by the media and the recovery tests. The Player
// records the number and epoch of every shown picture and the played sound.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "gst_codecs.h"
#include "host_application.h"
#include "split_network.h"
#include "test_pictures.h"
#include "orv_webrtc.h"

namespace orv::test {

inline constexpr const char* control_id = "c0000000000000000000000000000001";

struct Codec {
  const char* codec;
  const char* profile;
  json format;
};

extern const Codec h264;
extern const Codec hevc;
extern const Codec av1;

inline void PrintTo(const Codec& codec, std::ostream* out) { *out << codec.codec; }

// The session's media profile (320x180, 30 fps, 3 Mbit/s) with `codec`.
json media_of(const Codec& codec);
json config_of(const std::string& role, const Codec& codec, int remaining_ms);

// Wraps a decoder backend and remembers whether the first access unit it was
// given was a key frame.
struct FirstUnitProbe {
  orv_webrtc_decoder_backend inner{};
  std::atomic<int> first_keyframe{-1};  // -1 until the first unit

  orv_webrtc_decoder_backend backend();
};

struct MediaSession;

// What a test puts between the peers and the host's codecs: the codecs'
// deliveries (default: to the engine), a step that runs just before the
// peers are created, when the backends and callbacks can still be wrapped,
// and one that changes either side's configuration then.
struct SessionHooks {
  EncodedDelivery encoded;
  DecodedDelivery decoded;
  std::function<void(MediaSession&)> before_create;
  std::function<void(json& host_config, json& player_config)> configure;
};

struct MediaSession {
  Codec codec;
  HostSide host, player;
  PictureLedger ledger;  // outlives the peers (declared before them is not enough: destroyed last)
  GstEncoder encoder;
  GstDecoder decoder;
  FirstUnitProbe probe;
  std::mutex mutex;
  std::vector<std::uint32_t> shown;         // guarded by mutex
  std::vector<std::uint32_t> shown_epochs;  // guarded by mutex
  std::atomic<int> unreadable{0};
  std::atomic<std::uint64_t> audio_frames{0};
  std::vector<std::int16_t> audio;  // guarded by mutex
  std::string digest;               // of the binding, once started
  json media;                       // the session's media record (the configurations' and the binding's)

  // With `network`, the Host is made in its Host namespace and the Player in
  // its Player namespace; without, both in the calling thread's. The members
  // of `extra` are set in both configurations (a "media" member is also the
  // binding's).
  explicit MediaSession(const Codec& chosen, int remaining_ms = 60000, const SplitNetwork* network = nullptr,
                        const json& extra = json::object(), const SessionHooks& hooks = {});
  ~MediaSession();

  // Negotiates and binds both sides with a binding of these scopes.
  bool bind(const json& scopes = json{"screen", "audio"});
  // `bind`, then waits for "media_ready" on both.
  bool start(const json& scopes = json{"screen", "audio"});
  // What the two codecs did, for failure messages.
  std::string describe_codecs() const;
  std::vector<std::uint32_t> shown_numbers();
  // The numbers of the shown pictures of one media epoch.
  std::vector<std::uint32_t> shown_in_epoch(std::uint32_t epoch);
};

bool strictly_increasing(const std::vector<std::uint32_t>& numbers);

}  // namespace orv::test
