/*
 * Wraps the library's C handle so that the rest of the program deals in JSON and handlers. open
 * passes this object as the user pointer, and event uses it to find the handlers again. The handle
 * is null until open succeeds, and sending or cancelling does nothing while it is.
 */
#include "signaling_link.h"

#include "orv/signaling.h"

namespace orv::stream {

// The handle is taken out before it is destroyed, so a handler that calls send_signal during the
// destruction finds null and gets false.
SignalingLink::~SignalingLink() {
  if (void* handle = handle_.exchange(nullptr)) orv_signaling_destroy(handle);
}

bool SignalingLink::open(const nlohmann::json& config) {
  // A second open is refused while a handle is held, since overwriting it would lose the first
  // connection.
  if (handle_.load() != nullptr) return false;
  const auto text = config.dump();
  orv_signaling_callbacks callbacks{};
  callbacks.on_event = &SignalingLink::event;
  handle_ = orv_signaling_create(text.data(), static_cast<std::uint32_t>(text.size()), callbacks, this);
  return handle_.load() != nullptr;
}

bool SignalingLink::send_signal(const nlohmann::json& signal) {
  void* handle = handle_.load();
  if (handle == nullptr) return false;
  const auto text = signal.dump();
  return orv_signaling_send(handle, text.data(), static_cast<std::uint32_t>(text.size())) == 1;
}

void SignalingLink::cancel() {
  if (void* handle = handle_.load()) orv_signaling_cancel(handle);
}

// No exception goes back into the library: a failing handler is dropped.
void SignalingLink::event(void* user, const char* text, size_t len) {
  auto& self = *static_cast<SignalingLink*>(user);
  try {
    const auto event = nlohmann::json::parse(text, text + len);
    const auto name = event.at("event").get<std::string>();
    if (name == "joined" && self.handlers_.joined) {
      self.handlers_.joined();
    } else if (name == "signal" && self.handlers_.signal) {
      // at() throws when a member is absent, so the handler sees only signals with both.
      self.handlers_.signal({{"type", event.at("type")}, {"payload", event.at("payload")}});
    } else if (name == "peer_signaling_disconnected" && self.handlers_.peer_gone) {
      self.handlers_.peer_gone();
    } else if (name == "closed" && self.handlers_.closed) {
      self.handlers_.closed(event.at("reason").get<std::string>());
    }
  } catch (const std::exception&) {
  }
}

}  // namespace orv::stream
