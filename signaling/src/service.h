// The signaling service this library talks to: an https base URL naming only
// a host (and, for tests, a port), and the host name that the TLS hook accepts.
#pragma once

#include <string>

namespace orv::internet::signaling {

struct Service {
  std::string url;   // for example "https://signaling.example.net"
  std::string host;  // the host part of url

  // Backend error unless `url` names only a host and an optional port over https.
  static Service from_url(const std::string& url);
  // The service built into the library.
  static const Service& built_in();
};

}  // namespace orv::internet::signaling
