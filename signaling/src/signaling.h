// One signaling connection: the worker thread that owns the session state,
// its task queue, the acknowledged calls and the received-message record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "orv/signaling.h"
#include "protocol.h"
#include "route.h"
#include "service.h"
#include "socketio_client.h"

namespace orv::internet::signaling {

class Signaling {
 public:
  using Task = std::function<void()>;
  static constexpr std::size_t max_tasks = 64;

  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    std::function<void(const json& data)> next;  // runs with the response's "data"
  };

  // Validates the configuration and prepares the client; throws on any error.
  // The worker is not started yet.
  Signaling(const json& config, orv_signaling_callbacks callbacks, void* user, const Service& service);
  // Stops, joins the worker, closes the client synchronously. Not on the
  // worker thread: see release_from_worker.
  ~Signaling();
  Signaling(const Signaling&) = delete;
  Signaling& operator=(const Signaling&) = delete;

  void start();  // starts the worker thread; throws if it cannot
  bool on_worker() const;  // true on the worker thread
  // Destroy from inside on_event (worker thread): stops at once, delivers no
  // further event, and the worker frees the object once the callback returns.
  void release_from_worker();  // worker
  bool post(Task task);  // any thread
  void cancel();         // any thread
  // Validates a signal from the host and queues its sending; false if refused.
  bool send(const json& signal);  // any thread

 private:
  void run();                                 // worker
  void loop();                                // worker
  void fail(const char* reason);              // worker
  void deliver(const json& event);            // worker
  void rpc(const std::string& name, json payload, std::function<void(const json&)> next);  // worker
  void join();                                // worker task
  void receive(const json& message);          // worker task
  void send_signal(const json& signal);       // worker task
  void answer(std::uint64_t id, const json& response);  // worker task
  void install_handlers();                    // network thread
  void queue_fail(const char* reason);        // any thread

  // Written once by the constructor; read by the worker only afterwards.
  pilot::Route route_;
  void (*callback_)(void*, const char*, std::size_t) = nullptr;
  void* user_ = nullptr;
  std::int32_t transport_epoch_ = 0;
  Service service_;
  transport::SocketIoClient client_;
  std::thread worker_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> overflow_{false};

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;  // guarded by mutex_

  // Worker thread only.
  std::map<std::uint64_t, Pending> pending_;
  std::uint64_t next_call_id_ = 0;
  SeenMessages seen_;
  bool joined_ = false;
  bool released_ = false;  // set by release_from_worker
};

}  // namespace orv::internet::signaling
