/*
 * Runs the far end of the connection tests as Node processes and collects what a connection
 * reports. `pki` has to be called before the first connection, because it issues the certificates
 * and names the trusted CA in the environment. A service is then started with a JSON
 * configuration, and a `Connection` is pointed at its URL. Events arrive on the library's thread,
 * go through the optional hook and into a list under a mutex, where the waiting methods of the
 * test thread find them.
 */
#include "connection_support.h"

#include <cstdlib>
#include <stdexcept>

#include "api.h"
#include "service.h"

namespace orv::test {

Pki& pki() {
  static Pki instance;
  // A function's static is initialised once, in order, so the CA file exists before the variable
  // names it. The temporary directory lives until the process ends.
  static const bool trusted = [] {
    setenv("SSL_CERT_FILE", instance.trusted.cert_file().c_str(), 1);
    return true;
  }();
  (void)trusted;
  return instance;
}

std::unique_ptr<ServiceProcess> start_service(const Session& s, const ServerFiles& files, const json& tls,
                                              const json& switches, const json& extra) {
  json config = {
      {"cert", files.cert},
      {"key", files.key},
      {"tls", tls},
      {"switches", switches},
      {"room",
       {{"roomId", s.room_id},
        {"generation", s.generation},
        {"host", {{"id", s.host_id}, {"token", s.host_token}}},
        {"player", {{"id", s.player_id}, {"token", s.player_token}}}}},
  };
  // `update` replaces whole top-level members: an `extra` with "room" would drop the room built
  // above instead of merging into it.
  config.update(extra);
  return std::make_unique<ServiceProcess>(std::string(ORV_TEST_SERVICES) + "/signaling_service.js", config);
}

std::unique_ptr<ServiceProcess> start_raw(const std::string& mode, int ping_ms, const json& extra) {
  json config = {{"cert", pki().localhost.cert}, {"key", pki().localhost.key}, {"mode", mode},
                 {"pingInterval", ping_ms}, {"pingTimeout", ping_ms}};
  config.update(extra);
  return std::make_unique<ServiceProcess>(std::string(ORV_TEST_SERVICES) + "/raw_engine.js", config);
}

std::string service_url(const ServiceProcess& service) {
  // The name has to be "localhost", as in the issued certificate.
  return "https://localhost:" + std::to_string(service.port());
}

void Events::on_event(void* user, const char* text, size_t len) {
  auto* self = static_cast<Events*>(user);
  json event = json::parse(std::string(text, len));
  // The hook runs without the lock, so it may block, or call back into the library, while the test
  // thread still reads the events.
  if (self->hook) self->hook(event);
  std::lock_guard lock(self->mutex_);
  self->events_.push_back(std::move(event));
  self->changed_.notify_all();
}

std::optional<json> Events::wait_for(const std::function<bool(const json&)>& match) {
  std::unique_lock lock(mutex_);
  std::optional<json> found;
  // Each wake-up scans from the start, so an event that came before the call is found too. The
  // match is copied, since the list may grow once the lock is released. A timeout leaves `found`
  // empty.
  changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    for (const auto& event : events_) {
      if (match(event)) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<json> Events::wait_nth(const std::function<bool(const json&)>& match, std::size_t n) {
  std::unique_lock lock(mutex_);
  std::optional<json> found;
  changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    // Counting restarts with each scan; otherwise events seen on an earlier wake-up would count
    // twice.
    std::size_t seen = 0;
    for (const auto& event : events_) {
      if (match(event) && ++seen == n) {
        found = event;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<json> Events::wait_event(const std::string& name) {
  return wait_for([&](const json& e) { return e.at("event") == name; });
}

std::string Events::closed_reason() {
  const auto closed = wait_event("closed");
  return closed ? closed->at("reason").get<std::string>() : "";
}

std::vector<json> Events::all() {
  std::lock_guard lock(mutex_);
  return events_;
}

Connection::Connection(const json& config, const std::string& url, Events& events) {
  const std::string text = config.dump();
  // The internal create takes the service to connect to, whereas the public one goes to the
  // built-in service.
  handle_ = orv::internet::signaling::create(text.data(), static_cast<std::uint32_t>(text.size()), events.callbacks(),
                                             &events, orv::internet::signaling::Service::from_url(url));
  // A throwing constructor skips the destructor, and there is no handle to release here.
  if (handle_ == nullptr) throw std::runtime_error("create refused the configuration");
}

// `Events` must be declared before its `Connection`, so that the callbacks have ended before the
// recorder goes away.
Connection::~Connection() { orv_signaling_destroy(handle_); }

int Connection::send(const json& signal) {
  const std::string text = signal.dump();
  return orv_signaling_send(handle_, text.data(), static_cast<std::uint32_t>(text.size()));
}

}  // namespace orv::test
