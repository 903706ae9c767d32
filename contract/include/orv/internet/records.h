// The records both libraries accept and refuse identically.
#pragma once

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
};

}  // namespace orv::internet::webrtc
