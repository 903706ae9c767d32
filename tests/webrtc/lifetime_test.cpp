// The end of a session: the attempt deadline, cancelling, failing host
// callbacks and destroying a peer from inside its own callbacks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "host_application.h"
#include "isolated_network.h"
#include "orv_webrtc.h"

namespace orv::test {
namespace {

// Threads of this process whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    n += text == name;
  }
  return n;
}

int count(HostSide& side, const char* name) {
  int n = 0;
  for (const auto& event : side.events()) n += event.value("event", "") == name;
  return n;
}

TEST(Lifetime, AnUnboundPeerExpiresAtItsDeadline) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  for (const char* role : {"host", "player"}) {
    HostSide side;
    auto config = internet_config(role);
    config["remaining_ms"] = 200;
    ASSERT_NE(side.create(config), nullptr);
    const auto closed = side.wait_for_event("closed");
    ASSERT_TRUE(closed) << role;
    EXPECT_EQ(*closed, json({{"event", "closed"}, {"reason", "PILOT_EXPIRED"}})) << role;
  }
}

TEST(Lifetime, CancellingTwiceClosesOnce) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide side;
  ASSERT_NE(side.create(internet_config("player")), nullptr);
  orv_webrtc_cancel(side.handle());
  orv_webrtc_cancel(side.handle());
  const auto closed = side.wait_for_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "LOCAL_CANCELLED");
  // Destroying waits for the peer thread, which runs the second cancel first.
  side.destroy();
  EXPECT_EQ(count(side, "closed"), 1);
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// While the peer thread is busy in a host callback, a million cancels queue
// one task, not a million.
TEST(Lifetime, RepeatedCancelsWhileThePeerThreadIsBusyQueueOneTask) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  std::mutex busy;
  std::atomic<bool> inside{false};
  std::unique_lock hold(busy);
  HostSide side;
  side.on_event = [&](HostSide&, const json& event) {
    if (event.value("event", "") != "description") return;
    inside = true;
    std::lock_guard wait(busy);  // the peer thread stays here until the test lets go
  };
  ASSERT_NE(side.create(internet_config("player")), nullptr);
  ASSERT_EQ(orv_webrtc_offer(side.handle(), 0), 1);
  ASSERT_TRUE(eventually([&] { return inside.load(); }, 10s));
  const long before = resident_kib();
  for (int i = 0; i < 1000000; ++i) orv_webrtc_cancel(side.handle());
  const long growth_kib = resident_kib() - before;
  hold.unlock();
  const auto closed = side.wait_for_event("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["reason"], "LOCAL_CANCELLED");
  EXPECT_LT(growth_kib, 16 * 1024) << "the cancels were queued one by one";
}

TEST(Lifetime, ClosingTheBootstrapStreamCancels) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide side;
  const auto config = internet_config("player");
  ASSERT_NE(side.create(config), nullptr);
  const std::string bootstrap_id = "123e4567e89b12d3a456426614174000";
  ASSERT_EQ(orv_webrtc_close_stream(side.handle(), bootstrap_id.c_str()), 1);
  EXPECT_EQ(side.wait_for_event("closed").value_or(json())["reason"], "LOCAL_CANCELLED");
}

TEST(Lifetime, AnEventCallbackThatThrowsCancelsTheSession) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide side;
  side.on_event = [](HostSide&, const json& event) {
    if (event["event"] == "description") throw std::runtime_error("host failure");
  };
  ASSERT_NE(side.create(internet_config("player")), nullptr);
  ASSERT_EQ(orv_webrtc_offer(side.handle(), 0), 1);
  EXPECT_EQ(side.wait_for_event("closed").value_or(json())["reason"], "LOCAL_CANCELLED");
}

TEST(Lifetime, DestroyFromTheClosedCallbackDoesNotWaitForItself) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide side;
  std::atomic<bool> returned{false};
  side.on_event = [&returned](HostSide& self, const json& event) {
    if (event["event"] != "closed") return;
    self.destroy();  // on the peer thread
    returned = true;
  };
  ASSERT_NE(side.create(internet_config("player")), nullptr);
  void* handle = side.handle();
  orv_webrtc_cancel(handle);
  ASSERT_TRUE(side.wait_for_event("closed"));
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(orv_webrtc_offer(handle, 0), -1) << "the handle is gone";
}

TEST(Lifetime, DestroyFromADescriptionCallbackEndsAllCallbacksAndStopsTheThreads) {
  ORV_REQUIRE_ISOLATED_NETWORK();
  HostSide side;
  std::atomic<bool> destroyed{false};
  std::atomic<int> late_events{0};
  side.on_event = [&](HostSide& self, const json& event) {
    if (destroyed.load()) ++late_events;
    if (event["event"] != "description") return;
    self.destroy();
    destroyed = true;
  };
  ASSERT_NE(side.create(internet_config("player")), nullptr);
  void* handle = side.handle();
  ASSERT_EQ(orv_webrtc_offer(handle, 0), 1);
  ASSERT_TRUE(side.wait_for_event("description"));
  EXPECT_TRUE(destroyed.load());
  orv_webrtc_cancel(handle);  // ignored
  EXPECT_EQ(orv_webrtc_close_stream(handle, "0123456789abcdef0123456789abcdef"), -1);
  // The candidates gathered for the offer would be published next; the peer
  // calls the host no more, and its threads are stopped from another thread.
  EXPECT_TRUE(eventually([] { return threads_named("orv-peer") == 0 && threads_named("orv-network") == 0; }));
  EXPECT_EQ(late_events.load(), 0);
  EXPECT_EQ(count(side, "closed"), 0) << "destroying emits no closed event";
}

}  // namespace
}  // namespace orv::test
