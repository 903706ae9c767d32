// The signaling service this library talks to: an https base URL naming only
// a host (and, for tests, a port), the host name that the TLS hook accepts,
// and a CA file trusted besides OpenSSL's default locations.
#pragma once

#include <string>

namespace orv::internet::signaling {

struct Service {
  std::string url;   // for example "https://signaling.example.net"
  std::string host;  // the host part of url
  std::string ca_file;  // empty: only the default locations

  // Backend error unless `url` names only a host and an optional port over https.
  static Service from_url(const std::string& url);
  // The service built into the library, with the CA file it was built with.
  static const Service& built_in();
};

}  // namespace orv::internet::signaling
