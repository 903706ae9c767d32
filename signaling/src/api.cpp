// The C boundary of liborv-signaling: argument checks, the handle, and the
// exception fence. No exception leaves this file.
#include "api.h"

#include <memory>

#include "orv/internet/nesting.h"
#include "orv/internet/role.h"
#include "signaling.h"

namespace orv::internet::signaling {

void* create(const char* config, std::uint32_t len, orv_signaling_callbacks callbacks, void* user,
             const Service& service) noexcept {
  if (config == nullptr || len < 1 || len > 32'768) return nullptr;
  // Refused before parsing: the grant and the binding are copied, compared and
  // serialised recursively later.
  if (!nested_within(std::string_view(config, len))) return nullptr;
  try {
    const json parsed = json::parse(config, config + len, nullptr, true, false);
    auto connection = std::make_unique<Signaling>(parsed, callbacks, user, service);
    connection->start();
    return connection.release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace orv::internet::signaling

using orv::internet::signaling::Signaling;

extern "C" {

int orv_signaling_abi(void) { return 2; }

int orv_signaling_contract_revision(void) { return orv::internet::contract_revision; }

void* orv_signaling_create(const char* config, uint32_t len, orv_signaling_callbacks callbacks, void* user) {
  try {
    return orv::internet::signaling::create(config, len, callbacks, user,
                                            orv::internet::signaling::Service::built_in());
  } catch (...) {
    return nullptr;
  }
}

int orv_signaling_send(void* handle, const char* json, uint32_t len) {
  if (handle == nullptr || json == nullptr || len < 1 || len > 65'536) return -1;
  if (!orv::internet::nested_within(std::string_view(json, len))) return -1;
  try {
    const auto signal = nlohmann::json::parse(json, json + len, nullptr, true, false);
    return static_cast<Signaling*>(handle)->send(signal) ? 1 : -1;
  } catch (...) {
    return -1;
  }
}

void orv_signaling_cancel(void* handle) {
  if (handle == nullptr) return;
  static_cast<Signaling*>(handle)->cancel();
}

void orv_signaling_destroy(void* handle) {
  if (handle == nullptr) return;
  try {
    auto* connection = static_cast<Signaling*>(handle);
    if (connection->on_worker()) {
      connection->release_from_worker();  // called from inside on_event
      return;
    }
    delete connection;
  } catch (...) {
    // Destruction never throws in practice; the fence only keeps the C boundary clean.
  }
}

}  // extern "C"
