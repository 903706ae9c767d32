/*
 * Builds the description of the signaling service from a base URL, either one given by the caller
 * or the one compiled in.
 */
#include "service.h"

#include "orv/internet/error.h"
#include "socketio_client.h"

#ifndef ORV_SIGNALING_URL
#error "ORV_SIGNALING_URL must name the signaling service's https base URL"
#endif
#ifndef ORV_SIGNALING_CA_FILE
#define ORV_SIGNALING_CA_FILE ""
#endif

namespace orv::internet::signaling {

Service Service::from_url(const std::string& url) {
  const auto parts = transport::split_base_url(url);
  if (!parts) backend_error();
  return Service{url, parts->first};
}

const Service& Service::built_in() {
  // Built on the first call and shared afterwards; if from_url throws, the next call tries again.
  static const Service service = [] {
    auto built = from_url(ORV_SIGNALING_URL);
    built.ca_file = ORV_SIGNALING_CA_FILE;
    return built;
  }();
  return service;
}

}  // namespace orv::internet::signaling
