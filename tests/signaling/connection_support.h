// What the connection tests share: the test CA trusted through
// SSL_CERT_FILE, the test service, and a recorder of a connection's events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "grant.h"
#include "orv/signaling.h"
#include "service_process.h"
#include "test_pki.h"

namespace orv::test {

// One CA per test process, written to a temporary directory and named in
// SSL_CERT_FILE before any connection starts; a second CA nobody trusts.
struct Pki {
  TempDir dir;
  TestCa trusted{dir.path(), "trusted-ca"};
  TestCa stranger{dir.path(), "stranger-ca"};
  ServerFiles localhost = trusted.issue("localhost", {"localhost"});
};
Pki& pki();

// Starts the signaling test service with the given certificate, extra https
// options and switches.
std::unique_ptr<ServiceProcess> start_service(const Session& session, const ServerFiles& files,
                                              const json& tls = json::object(),
                                              const json& switches = json::object(),
                                              const json& extra = json::object());

std::string service_url(const ServiceProcess& service);

// Starts the bare Engine.IO endpoint (raw_engine.js) in `mode`, pinging every
// `ping_ms`; `extra` is merged into its configuration.
std::unique_ptr<ServiceProcess> start_raw(const std::string& mode, int ping_ms, const json& extra = json::object());

// Collects the events of one connection.
class Events {
 public:
  static void on_event(void* user, const char* text, size_t len);
  orv_signaling_callbacks callbacks() const { return {&Events::on_event}; }

  // The first event matching, waiting up to 20 s.
  std::optional<json> wait_for(const std::function<bool(const json&)>& match);
  std::optional<json> wait_event(const std::string& name);
  // The n-th (1-based) event matching, waiting up to 20 s.
  std::optional<json> wait_nth(const std::function<bool(const json&)>& match, std::size_t n);
  // The "closed" reason, or "" when none arrived in time.
  std::string closed_reason();
  std::vector<json> all();
  // Runs inside on_event, on the worker thread, before the event is recorded.
  std::function<void(const json&)> hook;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> events_;
};

// A connection made through the library's create with the test service.
class Connection {
 public:
  Connection(const json& config, const std::string& url, Events& events);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void* handle() const { return handle_; }
  int send(const json& signal);

 private:
  void* handle_ = nullptr;
};

}  // namespace orv::test
