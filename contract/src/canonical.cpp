#include "orv/internet/canonical.h"

#include "orv/internet/formats.h"

namespace orv::internet {

std::string canonical(const nlohmann::json& value) {
  // Objects are sorted maps, so the library's compact form already lists keys
  // in byte order; the strict handler refuses invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::string canonical_digest(const nlohmann::json& value) { return public_digest(canonical(value)); }

}  // namespace orv::internet
