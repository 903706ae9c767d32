// Descriptions of the two devices of a session, built from the signaling
// configuration's "self" and "peer".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv::internet {

// This device.
struct Snapshot {
  std::string device_id;
  std::string native_id;
  std::string device_fingerprint;
};

// The paired device.
struct Device {
  std::string device_id;
  std::string native_id;
  std::string device_fingerprint;
  std::string role;  // "host" or "player": the opposite of this side's role
  std::int32_t version = 0;
  std::vector<std::string> transport_engines;
};

}  // namespace orv::internet
