#include "service.h"

#include "orv/internet/error.h"
#include "socketio_client.h"

#ifndef ORV_SIGNALING_URL
#error "ORV_SIGNALING_URL must name the signaling service's https base URL"
#endif

namespace orv::internet::signaling {

Service Service::from_url(const std::string& url) {
  const auto parts = transport::split_base_url(url);
  if (!parts) backend_error();
  return Service{url, parts->first};
}

const Service& Service::built_in() {
  static const Service service = from_url(ORV_SIGNALING_URL);
  return service;
}

}  // namespace orv::internet::signaling
