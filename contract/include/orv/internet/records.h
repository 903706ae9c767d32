// The records both libraries accept and refuse identically.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace orv::internet::webrtc {

// The DTLS identities of one session ("rtc" inside a binding).
struct Identity {
  std::int32_t transport_epoch = 0;
  std::string host_dtls_sha256;
  std::string player_dtls_sha256;
  std::string stack;

  static Identity parse(const nlohmann::json& json);
};

// The policy view of a Media record, in this order.
struct MediaPolicy {
  std::uint32_t codec_kind = 0;   // 2 "h264", 3 "hevc", 4 "av1", 1 anything else
  std::uint32_t fps_mode = 0;     // 0 "normal", 1 "uncapped", 2 anything else
  std::uint32_t width = 0;        // pixels
  std::uint32_t height = 0;       // pixels
  std::uint32_t fps = 0;          // frames per second
  std::uint32_t bit_depth = 0;    // always 8
  std::uint32_t bitrate_bps = 0;  // bitrate_mbps x 1,000,000
  std::array<std::uint8_t, 4> flags{};  // 1, 0, 0, 0
};

// The media profile of one session ("media" inside a binding).
struct Media {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t fps = 0;
  std::int32_t bitrate_mbps = 0;
  std::string codec;
  std::string codec_profile;
  std::string fps_mode;

  static Media parse(const nlohmann::json& json);

  // The twelve-member JSON form given to the host's codec backends (members in
  // ascending key order).
  nlohmann::json json() const;
  MediaPolicy media_policy() const;
};

}  // namespace orv::internet::webrtc
