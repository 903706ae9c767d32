// The configuration a peer is created from, validated strictly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv/internet/records.h"

namespace orv::internet::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
};

struct VideoFormat {
  std::string name;
  std::map<std::string, std::string> parameters;
};

// The validated configuration. The JSON object is kept whole: later steps read
// it again (stream metadata, binding checks).
class PeerConfig {
 public:
  // Validates `config` in the documented order; raises the first failing code
  // ("RTC_CONFIG", "RTC_RANGE", "RTC_SCHEMA", "RTC_CONNECTION_KIND",
  // "RTC_LOCAL_IDENTITY", "RTC_LOCAL_NETWORK", "RTC_LOCAL_ISSUER",
  // "RTC_ATTEMPT", or a Media code). `callbacks_present` says whether the four
  // required host callbacks were given.
  PeerConfig(nlohmann::json config, bool callbacks_present);

  const nlohmann::json& document() const { return json_; }
  bool is_host() const { return is_host_; }
  bool local() const { return local_; }
  std::int32_t remaining_ms() const { return remaining_ms_; }
  std::int32_t transport_epoch() const { return transport_epoch_; }
  const std::string& attempt_id() const { return attempt_id_; }
  const Media& media() const { return media_; }
  // Whether "android_tv" is true (a television Player).
  bool android_tv() const;

  // Read by the factory step.
  std::vector<IceServer> ice_servers() const;   // "RTC_ICE_CONFIG"
  bool relay_only() const;                      // "RTC_ICE_CONFIG" when not a boolean
  std::vector<VideoFormat> video_formats() const;  // "RTC_FORMATS", "RTC_SCHEMA"

  // Whether `address` is listed under "local_addresses" (own side) or
  // "peer_addresses" (other side). Always false for an internet connection.
  bool listed_address(const std::string& address, bool own_side) const;

 private:
  nlohmann::json json_;
  bool is_host_ = false;
  bool local_ = false;
  std::int32_t remaining_ms_ = 0;
  std::int32_t transport_epoch_ = 0;
  std::string attempt_id_;
  Media media_;
};

// The checks a local connection's configuration must pass; run at creation and
// again whenever stream metadata or a local binding is built.
void check_local_connection(const nlohmann::json& config);

}  // namespace orv::internet::webrtc
