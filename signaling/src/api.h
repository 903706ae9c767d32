// The exception fence behind orv_signaling_create, with the service to talk
// to as a parameter so that tests can point a connection at a loopback service.
#pragma once

#include <cstdint>

#include "orv/signaling.h"
#include "service.h"

namespace orv::internet::signaling {

void* create(const char* config, std::uint32_t len, orv_signaling_callbacks callbacks, void* user,
             const Service& service) noexcept;

}  // namespace orv::internet::signaling
