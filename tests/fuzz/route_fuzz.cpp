// libFuzzer target: the signaling grant (Route::parse, and Route::activate for
// an active native session) on an arbitrary pairing service response, read as
// orv_signaling_create reads its configuration (depth limit, then the parser).
// Failures are only the documented error kinds; an accepted active route
// holds exactly the binding its digest covers; canonical text is idempotent.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "orv/internet/canonical.h"
#include "orv/internet/error.h"
#include "orv/internet/nesting.h"
#include "route.h"

using nlohmann::json;
using orv::internet::Role;
using orv::internet::pilot::Route;

namespace {

// The session the seeds describe (tests/fuzz/seeds/route_fuzz), dated from 2030-01-01T00:00:00Z.
const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1893456000));
const orv::internet::signaling::Service service{"https://signal.test.example", "signal.test.example"};
const std::string access_request = "0a1b2c3d-0000-4000-8000-00000000a11c";

orv::internet::Snapshot self() {
  return {"11111111-1111-4111-8111-111111111111", "host-native.1", std::string(64, 'a')};
}

orv::internet::Device peer() {
  orv::internet::Device device;
  device.device_id = "22222222-2222-4222-8222-222222222222";
  device.native_id = "{0123ABCD-0000-4000-8000-00000000BEEF}";
  device.device_fingerprint = std::string(64, 'b');
  device.role = "player";
  device.version = 10;
  device.transport_engines = {"libwebrtc"};
  return device;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 32'768) return 0;  // the configuration limit
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!orv::internet::nested_within(text)) return 0;
  const json response = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (response.is_discarded()) return 0;
  try {
    const std::string canonical = orv::internet::canonical(response);
    ORV_FUZZ_REQUIRE(orv::internet::canonical(json::parse(canonical)) == canonical);
  } catch (const json::type_error&) {  // invalid UTF-8 is refused, not repaired
  }
  try {
    const Route route = Route::parse(response, Role::host, self(), peer(), access_request,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(120), service,
                                     [] { return t0; });
    ORV_FUZZ_REQUIRE(orv::internet::pilot::room_id(route.room_id));
    if (!route.binding_digest.empty()) {
      ORV_FUZZ_REQUIRE(orv::internet::canonical_digest(route.binding) == route.binding_digest);
      ORV_FUZZ_REQUIRE(route.binding == response.at("native_session").at("binding"));
    }
    ORV_FUZZ_REQUIRE(route.deadline <= std::chrono::steady_clock::now() + std::chrono::seconds(120));
  } catch (const orv::internet::Error&) {
  } catch (const json::exception&) {
  } catch (const std::invalid_argument&) {  // contract codes
  }
  return 0;
}
