// SplitNetwork made with link settings: its Host and Player namespaces are
// joined by the emulated link, which takes changes during the run, and cut()
// and restore() still part and rejoin them. Judged by UDP probes. Needs root.
#include <gtest/gtest.h>

#include <optional>

#include "split_network.h"
#include "udp_probe.h"

namespace {

using namespace orv::link;
using namespace std::chrono_literals;
using orv::test::SplitNetwork;

constexpr std::uint16_t port = 40001;

TEST(SplitNetworkLink, CarriesThePeersTrafficThroughTheEmulatedLink) {
  DirectionSettings path;
  path.delay = 30ms;
  SplitNetwork network(LinkSettings::both(path));
  ASSERT_TRUE(network.ready()) << network.problem();
  std::optional<UdpSocket> sender, receiver;
  network.in_host([&] { sender.emplace(SplitNetwork::host_address, 0); });
  network.in_player([&] { receiver.emplace(SplitNetwork::player_address, port); });

  ProbePlan plan;
  plan.duration = 2s;
  plan.drain = 300ms;
  plan.steps.push_back({500ms, [&] {
                          path.delay = 5ms;
                          network.link().set(Direction::host_to_player, path);
                        }});
  plan.steps.push_back({1000ms, [&] { ASSERT_TRUE(network.cut()) << network.problem(); }});
  plan.steps.push_back({1500ms, [&] { ASSERT_TRUE(network.restore()) << network.problem(); }});
  const auto result = run_probe(*sender, *receiver, SplitNetwork::player_address, port, plan);

  const auto slow = delays_ms(result, 0ms, 450ms);
  const auto fast = delays_ms(result, 600ms, 950ms);
  ASSERT_FALSE(slow.empty());
  ASSERT_FALSE(fast.empty());
  EXPECT_NEAR(quantile(slow, 0.5), 30.5, 1.5);
  EXPECT_NEAR(quantile(fast, 0.5), 5.5, 1.5);
  // While cut, the Host cannot send at all; once restored, packets flow again.
  EXPECT_TRUE(delays_ms(result, 1050ms, 1450ms).empty()) << "packets crossed a cut link";
  EXPECT_FALSE(delays_ms(result, 1600ms, 2s).empty()) << "nothing crossed after the link was restored";
}

}  // namespace
