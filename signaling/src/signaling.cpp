/*
 * Runs one signaling session on a worker thread. Network callbacks and the host's calls become
 * tasks in a bounded queue, and the worker runs them one at a time, so the session state needs no
 * lock. Once the namespace opens, the path is join, then sync, then a receive for each message,
 * which delivers it to the host and acknowledges it. Errors met while running lead to fail, which
 * stops the session, closes the client and delivers a single closed event. The constructor must
 * succeed before start is called.
 */
#include "signaling.h"

#include <limits>

#include "orv/internet/canonical.h"
#include "orv/internet/error.h"
#include "orv/internet/readers.h"
#include "wss_tls.h"

namespace orv::internet::signaling {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto connect_window = 8s;
constexpr auto call_window = 8s;
// Bounds how late an idle worker notices a deadline or an overflow, since it sleeps no longer than
// this between checks.
constexpr auto wake_interval = 10ms;

void require(bool condition) {
  if (!condition) backend_error();
}

template <typename Description>
void read_device(const json& object, Description& device) {
  device.device_id = bounded(object, "device_id", 160);
  device.native_id = bounded(object, "native_id", 128);
  device.device_fingerprint = bounded(object, "fingerprint", 64);
}

// Converts an acknowledgement or pushed value and serialises it within the
// size limit; nullopt when either fails.
std::optional<json> convert(const json& value) {
  // Runs on the network thread, so failures become nullopt instead of exceptions. dump() also
  // throws on text that is not valid UTF-8.
  try {
    json converted = from_sio(value, 0);
    if (converted.dump().size() > max_text_bytes) return std::nullopt;
    return converted;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Signaling::Signaling(const json& config, orv_signaling_callbacks callbacks, void* user, const Service& service)
    : service_(service),
      client_(transport::SocketIoClient::Options{
          [host = service.host, ca_file = service.ca_file](void* context, const std::string& name) {
            return transport::service_tls_hook(host, context, name, ca_file);
          },
          1'000'000,
          // The arguments array around a pushed message or a response, then
          // the conversion depth of from_sio.
          max_depth + 1}) {
  transport_epoch_ = pilot::integer(config, "transport_epoch", 1, std::numeric_limits<std::int32_t>::max());
  const auto role_text = config.at("role").get<std::string>();
  require(role_text == "host" || role_text == "player");
  require(callbacks.on_event != nullptr);
  const Role role = role_text == "host" ? Role::host : Role::player;
  callback_ = callbacks.on_event;
  user_ = user;

  Snapshot self;
  read_device(config.at("self"), self);
  Device peer;
  read_device(config.at("peer"), peer);
  // The config's peer object is read only for its ids and fingerprint; the other fields that
  // Route::parse compares are filled in here.
  peer.role = role == Role::host ? "player" : "host";
  peer.version = contract_revision;
  peer.transport_engines = {bounded(config.at("response").at("native_session"), "transport_engine", 32)};
  const auto remaining = pilot::integer(config, "remaining_ms", 1, 120'000);
  const auto access_request_id = bounded(config, "access_request_id", 160);
  // The remaining time becomes a steady-clock deadline, so 30'000 means 30 s from now; parse may
  // lower it further.
  route_ = pilot::Route::parse(config.at("response"), role, self, peer, access_request_id,
                               Clock::now() + std::chrono::milliseconds(remaining), service_);

  // The listeners run on the client's network thread, so they touch session state only through
  // posted tasks. on_open fires before the client asks to join the namespace, which puts the
  // message handlers in place before events can arrive.
  transport::SocketIoClient::Listeners listeners;
  listeners.on_open = [this] { install_handlers(); };
  listeners.on_fail = [this] { queue_fail("SIGNALING_CONNECT_FAILED"); };
  listeners.on_close = [this] { queue_fail("SIGNALING_CLOSED"); };
  listeners.on_namespace_open = [this](const std::string& nsp) {
    if (nsp.empty() || nsp == "/") post([this] { join(); });
  };
  listeners.on_namespace_error = [this](const json&) { queue_fail("SIGNALING_AUTH_DENIED"); };
  listeners.on_invalid = [this](transport::PacketError::Kind kind) {
    queue_fail(kind == transport::PacketError::Kind::ack ? "SIGNALING_RESPONSE_INVALID" : "SIGNALING_MESSAGE_INVALID");
  };
  client_.set_listeners(std::move(listeners));
}

// The order matters. The worker is joined first, then the client is closed while the mutex and
// queue still exist, because network callbacks may call post until the network thread ends. They
// find stopped_ set and are refused.
Signaling::~Signaling() {
  stopped_.exchange(true);
  {
    // Taking the mutex closes the gap between the worker's test of stopped_ and its wait, in which
    // a wake-up would be lost.
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  client_.close_sync();
}

void Signaling::start() { worker_ = std::thread([this] { run(); }); }

bool Signaling::on_worker() const { return std::this_thread::get_id() == worker_.get_id(); }

void Signaling::release_from_worker() {
  released_ = true;
  stopped_.exchange(true);
}

bool Signaling::post(Task task) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    if (stopped_.load()) return false;
    if (tasks_.size() < max_tasks) {
      tasks_.push_back(std::move(task));
      accepted = true;
    } else {
      // With 64 tasks waiting, the next one is refused and the flag makes the loop end the
      // session, so a lost task does not go unnoticed.
      overflow_.exchange(true);
    }
  }
  // Woken after the unlock so that the worker does not wake into a held mutex.
  wake_.notify_one();
  return accepted;
}

// Stops without a closed event, since the loop just returns; the client is closed later by the
// destructor.
void Signaling::cancel() {
  stopped_.exchange(true);
  std::lock_guard lock(mutex_);
  wake_.notify_all();
}

bool Signaling::send(const json& signal) {
  const std::string type = check_signal(signal, transport_epoch_);
  if (type != "candidate" && type != "cancel") {
    // An offer may come only from the player, and types other than offer, candidate and cancel
    // only from the host. A true result means queued, not sent.
    const bool allowed = type == "offer" ? route_.role == Role::player : route_.role == Role::host;
    if (!allowed) return false;
  }
  return post([this, signal] { send_signal(signal); });
}

// The task keeps only the pointer, so `reason` must outlive it; the callers pass string literals.
void Signaling::queue_fail(const char* reason) {
  post([this, reason] { fail(reason); });
}

void Signaling::install_handlers() {
  client_.on("signaling:message", [this](const json& args) {
    const auto message = args.empty() ? std::nullopt : convert(args[0]);
    if (!message) {
      queue_fail("SIGNALING_MESSAGE_INVALID");
      return;
    }
    post([this, message = *message] { receive(message); });
  });
  client_.on("signaling:closed", [this](const json&) { queue_fail("SIGNALING_ROOM_CLOSED"); });
  client_.on("signaling:peer-disconnected", [this](const json&) {
    post([this] { deliver(json{{"event", "peer_signaling_disconnected"}}); });
  });
}

void Signaling::run() {
  try {
    client_.connect(service_.url, "/socket.io/", json{{"token", route_.token()}});
    loop();
  } catch (...) {
    // An exception leaving the thread function would terminate the process, so even a failure
    // while reporting the failure is swallowed.
    try {
      fail("SIGNALING_FAILED");
    } catch (...) {
      stopped_.exchange(true);
    }
  }
  if (released_) {
    // The host destroyed the connection from inside on_event: the worker
    // cannot wait for itself, so it lets go of its thread and frees the
    // connection as its last act. Nothing touches this object afterwards.
    worker_.detach();
    delete this;
  }
}

void Signaling::loop() {
  const auto connect_deadline = std::min(route_.deadline, Clock::now() + connect_window);
  for (;;) {
    if (stopped_.load()) return;
    if (overflow_.load()) {
      fail("SIGNALING_QUEUE_LIMIT");
      return;
    }
    Task task;
    {
      std::unique_lock lock(mutex_);
      // A single wait is enough: after a spurious wake-up the task is empty and the loop simply
      // goes round again.
      if (tasks_.empty() && !stopped_.load()) wake_.wait_for(lock, wake_interval);
      if (stopped_.load()) return;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    // Runs with the mutex released, so a task may call post, for instance when the host sends from
    // inside the callback.
    if (task) task();
    const auto now = Clock::now();
    if (now >= route_.deadline) {
      fail("PILOT_EXPIRED");
      return;
    }
    if (!joined_ && now >= connect_deadline) {
      fail("SIGNALING_CONNECT_TIMEOUT");
      return;
    }
    for (const auto& [id, call] : pending_) {
      if (now >= call.deadline) {
        fail("SIGNALING_ACK_TIMEOUT");
        // One overdue call ends the session; the next pass of the loop sees stopped_ and returns.
        break;
      }
    }
  }
}

void Signaling::fail(const char* reason) {
  // Stopped is set before the event goes out, so that a send made once the
  // host has seen "closed" (even from inside the callback) is refused rather
  // than accepted and never carried out.
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
  client_.close();
  deliver(json{{"event", "closed"}, {"reason", reason}});
}

void Signaling::deliver(const json& event) {
  if (released_) return;  // the host has let go of the connection
  const std::string text = canonical(event);
  require(text.size() <= max_text_bytes);
  // The text is a local string, so the pointer is valid only until the callback returns.
  callback_(user_, text.c_str(), text.size());
}

void Signaling::rpc(const std::string& name, json payload, std::function<void(const json&)> next) {
  // The host may have stopped the session inside a callback just before this. The exception then
  // unwinds to run, where fail does nothing because stopped_ is already set.
  require(!stopped_.load());
  require(pending_.size() < max_pending_calls);
  require(next_call_id_ != std::numeric_limits<std::uint64_t>::max());
  const std::uint64_t id = ++next_call_id_;
  pending_.emplace(id, Pending{std::min(Clock::now() + call_window, route_.deadline), std::move(next)});
  // emit drops the packet silently when the namespace is not open, so the deadline recorded above
  // is what ends a call that gets no answer.
  client_.emit("signaling:" + name, json::array({to_sio(payload)}), [this, id](const json& args) {
    // Network thread: convert, then hand only the call id and the value to the worker.
    const auto response = args.size() == 1 ? convert(args[0]) : std::nullopt;
    if (!response) {
      queue_fail("SIGNALING_RESPONSE_INVALID");
      return;
    }
    post([this, id, response = *response] { answer(id, response); });
  });
}

void Signaling::answer(std::uint64_t id, const json& response) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  auto next = std::move(found->second.next);
  // Erased before `next` runs, so that a follow-up call made there finds this slot free again.
  pending_.erase(found);
  next(response_data(response));
}

void Signaling::join() {
  if (joined_) return;
  rpc("join", json::object(), [this](const json& data) {
    check_joined(data, route_);
    joined_ = true;
    deliver(json{{"event", "joined"}});
    // Sync is requested only after the joined event, so the host hears of the join before it gets
    // stored messages.
    rpc("sync", json::object(), [this](const json& sync) {
      for (const json& message : sync_messages(sync)) receive(message);
    });
  });
}

void Signaling::receive(const json& message) {
  const Message checked = check_message(message, route_, transport_epoch_);
  const std::string digest = signal_digest(checked.type, checked.payload);
  // A message seen in both the sync and a push reaches the host once, yet is acknowledged each
  // time.
  if (seen_.record(checked.id, digest) == SeenMessages::Outcome::fresh) {
    deliver(json{{"event", "signal"}, {"type", checked.type}, {"payload", checked.payload}});
  }
  rpc("ack", json{{"messageId", checked.id}, {"generation", route_.generation}}, check_accepted);
}

void Signaling::send_signal(const json& signal) {
  // A signal queued before the joined event throws here and ends the session with
  // SIGNALING_FAILED, so the host must wait for that event.
  require(joined_);
  rpc("send",
      json{{"messageId", new_message_id()},
           {"generation", route_.generation},
           {"type", signal.at("type")},
           {"payload", signal.at("payload")}},
      check_accepted);
}

}  // namespace orv::internet::signaling
