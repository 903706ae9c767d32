// The link emulator with real packets between two namespaces, judged by the
// UDP probe's own sequence numbers and timestamps (never by the emulator's
// counters). Needs root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "delay_series.h"
#include "linked_namespaces.h"
#include "udp_probe.h"

namespace {

using namespace orv::link;
using namespace std::chrono_literals;

constexpr std::uint16_t port = 40000;

DirectionSettings settings_of(const std::string& text) {
  std::string problem;
  const auto settings = parse_settings(text, {}, problem);
  EXPECT_TRUE(settings.has_value()) << problem;
  return settings.value_or(DirectionSettings{});
}

// A probe from the Host's namespace to the Player's across a new link;
// `change` is done to the link at each of the plan's steps.
ProbeResult probe_across(const LinkSettings& settings, std::uint64_t seed, const ProbePlan& plan,
                         const std::function<void(LinkEmulator&)>& change = {}) {
  LinkedNamespaces network(settings, seed);
  if (!network.ready()) {
    ADD_FAILURE() << "cannot make the emulated link: " << network.problem();
    return {};
  }
  const UdpSocket sender(network.host_namespace(), LinkedNamespaces::host_address, 0);
  const UdpSocket receiver(network.player_namespace(), LinkedNamespaces::player_address, port);
  ProbePlan with_change = plan;
  if (change) {
    for (auto& step : with_change.steps) step.work = [&] { change(network.link()); };
  }
  return run_probe(sender, receiver, LinkedNamespaces::player_address, port, with_change);
}

std::string figures(const std::vector<double>& delays) {
  std::ostringstream out;
  out << "delays (ms): min " << quantile(delays, 0) << " p5 " << quantile(delays, 0.05) << " p50 "
      << quantile(delays, 0.5) << " p95 " << quantile(delays, 0.95) << " max " << quantile(delays, 1);
  return out.str();
}

struct DelayCase {
  const char* settings;
  double delay_ms;
  double jitter_ms;
};

// The delay each packet sees is the asked one within the jitter, the median
// near the asked value, and with jitter the packets are really spread but
// never reordered.
TEST(LinkEmulator, DelayAndJitterAreTheAskedOnes) {
  for (const auto& c : {DelayCase{"delay=20ms", 20, 0}, DelayCase{"delay=75ms jitter=10ms", 75, 10}}) {
    SCOPED_TRACE(c.settings);
    ProbePlan plan;
    plan.packets_per_second = 250;
    plan.duration = 1500ms;
    const auto result = probe_across(LinkSettings::both(settings_of(c.settings)), 1, plan);
    ASSERT_GT(result.sent, 300u);
    EXPECT_EQ(result.arrivals.size(), result.sent) << "packets were lost on a link without loss";
    const auto delays = delays_ms(result);
    SCOPED_TRACE(figures(delays));
    ASSERT_FALSE(delays.empty());
    // A little late for the forwarding thread's wake-up, never early.
    EXPECT_GE(quantile(delays, 0), c.delay_ms - c.jitter_ms - 0.1);
    EXPECT_LE(quantile(delays, 0.95), c.delay_ms + c.jitter_ms + 3);
    EXPECT_NEAR(quantile(delays, 0.5), c.delay_ms + 0.5, c.jitter_ms / 4 + 1.5);
    if (c.jitter_ms > 0) {
      EXPECT_GE(quantile(delays, 0.95) - quantile(delays, 0.05), c.jitter_ms) << "the jitter is missing";
    }
    EXPECT_EQ(late_arrivals(result), 0u) << "jitter reordered packets";
  }
}

struct JitterShapeCase {
  const char* settings;
  double delay_ms;
  double deviation_ms;  // of the asked distribution
};

// On a real path the jitter is mostly independent from packet to packet. An
// offset that moves slowly instead shows a delay that rises and falls for
// tens of milliseconds, which a delay-based bandwidth estimator reads as a
// queue. Packets 10 ms apart: consecutive delays hardly correlated, the asked
// mean and about the asked spread, and the order kept.
TEST(LinkEmulator, JitterIsIndependentFromPacketToPacket) {
  for (const auto& c : {JitterShapeCase{"delay=40ms jitter=10ms", 40, 10 / std::sqrt(3.0)},
                        JitterShapeCase{"delay=40ms jitter=5ms jitter-shape=normal", 40, 5}}) {
    SCOPED_TRACE(c.settings);
    ProbePlan plan;
    plan.packets_per_second = 100;
    plan.duration = 3s;
    const auto result = probe_across(LinkSettings::both(settings_of(c.settings)), 3, plan);
    ASSERT_GT(result.sent, 250u);
    EXPECT_EQ(result.arrivals.size(), result.sent) << "packets were lost on a link without loss";
    const auto series = delay_series(result, 500ms);
    SCOPED_TRACE(::testing::Message() << "mean " << series.mean_ms << " ms, deviation " << series.deviation_ms
                                      << " ms, lag-1 correlation " << series.lag1_correlation);
    ASSERT_GT(series.packets, 200u);
    EXPECT_LT(series.lag1_correlation, 0.4) << "the delay moves slowly instead of per packet";
    EXPECT_NEAR(series.mean_ms, c.delay_ms + 0.3, 1.5);
    EXPECT_GT(series.deviation_ms, 0.75 * c.deviation_ms) << "the jitter is narrower than asked";
    EXPECT_LT(series.deviation_ms, 1.15 * c.deviation_ms + 0.3) << "the jitter is wider than asked";
    EXPECT_EQ(series.overtaking, 0u);
    EXPECT_EQ(late_arrivals(result), 0u) << "jitter reordered packets";
  }
}

// A UDP flood at twice the capacity: what comes through is the capacity, and
// the queue in front of it stays bounded, so the delay settles at the queue's
// length in time instead of growing.
TEST(LinkEmulator, CapacityHoldsWithABoundedQueue) {
  auto settings = settings_of("delay=10ms rate=2mbit queue=32kb");
  ProbePlan plan;
  plan.payload_bytes = 1200;
  plan.packets_per_second = 407;  // 4 Mbit/s of IP packets
  plan.duration = 3s;
  const auto result = probe_across(LinkSettings::both(settings), 1, plan);
  ASSERT_GT(result.sent, 1000u);
  const double rate = received_bps(result, 1s, 3s);
  EXPECT_NEAR(rate, 2e6, 0.1e6);
  // Full queue: 32 KiB at 2 Mbit/s is 131 ms, plus the delay and one packet.
  const double full_queue_ms = 32.0 * 1024 * 8 / 2e6 * 1000 + 10 + 1228.0 * 8 / 2e6 * 1000;
  const auto second = delays_ms(result, 1s, 2s);
  const auto third = delays_ms(result, 2s, 3s);
  SCOPED_TRACE(figures(third));
  ASSERT_FALSE(third.empty()) << "no packet sent in the last second came through in time";
  EXPECT_LE(quantile(third, 0.99), full_queue_ms + 5);
  EXPECT_GE(quantile(third, 0.5), full_queue_ms - 15) << "the flood did not fill the queue";
  EXPECT_NEAR(quantile(third, 0.5), quantile(second, 0.5), 5) << "the delay kept growing";
}

// The capacity drops from 8 to 2 Mbit/s during a flood: the received rate
// follows within the queue's drain time.
TEST(LinkEmulator, CapacityChangeTakesEffectDuringARun) {
  ProbePlan plan;
  plan.payload_bytes = 1200;
  plan.packets_per_second = 1018;  // 10 Mbit/s
  plan.duration = 3s;
  plan.steps.push_back({1500ms, {}});
  const auto result = probe_across(LinkSettings::both(settings_of("rate=8mbit queue=32kb")), 1, plan,
                                   [](LinkEmulator& link) { link.set(Direction::host_to_player, settings_of("rate=2mbit queue=32kb")); });
  ASSERT_GT(result.sent, 2500u);
  EXPECT_NEAR(received_bps(result, 300ms, 1500ms), 8e6, 0.4e6);
  EXPECT_NEAR(received_bps(result, 2s, 3s), 2e6, 0.15e6);
}

struct LossCase {
  const char* settings;
  double ratio;
  double tolerance;
  double mean_run_at_least;
};

// Random and burst loss near the asked ratio; the same seed loses the same
// packets, another seed others.
TEST(LinkEmulator, LossIsTheAskedOneAndFollowsTheSeed) {
  for (const auto& c : {LossCase{"loss=3%", 0.03, 0.01, 1}, LossCase{"burst=5%/4", 0.05, 0.02, 2.5}}) {
    SCOPED_TRACE(c.settings);
    ProbePlan plan;
    plan.payload_bytes = 100;
    plan.packets_per_second = 5000;
    plan.duration = 700ms;
    plan.drain = 200ms;
    const auto settings = LinkSettings::both(settings_of(c.settings));
    const auto first = probe_across(settings, 11, plan);
    const auto again = probe_across(settings, 11, plan);
    const auto other = probe_across(settings, 12, plan);
    ASSERT_GT(first.sent, 3000u);
    EXPECT_NEAR(loss_ratio(first), c.ratio, c.tolerance);
    EXPECT_GE(mean_loss_run(first), c.mean_run_at_least);
    // The sender may get a few packets fewer out on another run.
    auto lost = lost_sequences(first);
    auto lost_again = lost_sequences(again);
    const auto common = std::min(first.sent, again.sent);
    std::erase_if(lost, [&](auto s) { return s >= common; });
    std::erase_if(lost_again, [&](auto s) { return s >= common; });
    EXPECT_FALSE(lost.empty());
    EXPECT_EQ(lost, lost_again) << "the same seed lost other packets";
    EXPECT_NE(lost_sequences(first), lost_sequences(other)) << "another seed lost the same packets";
  }
}

// Reordering asked: about that share of packets arrives after a later one.
TEST(LinkEmulator, ReorderingHoldsBackTheAskedShare) {
  ProbePlan plan;
  plan.packets_per_second = 1000;
  plan.duration = 1500ms;
  const auto result = probe_across(LinkSettings::both(settings_of("delay=5ms reorder=5% reorder-delay=5ms")), 1, plan);
  ASSERT_GT(result.arrivals.size(), 1000u);
  EXPECT_NEAR(static_cast<double>(late_arrivals(result)) / static_cast<double>(result.arrivals.size()), 0.05, 0.015);
}

// The namespace of the far end is missing: the link says so.
TEST(LinkEmulator, SaysWhyItCannotStart) {
  try {
    LinkEmulator link(LinkEnds{"orv-link-missing-a", "orv-link-missing-b", "10.81.0.1", "10.81.0.2"}, {});
    ADD_FAILURE() << "a link between missing namespaces started";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("no network namespace orv-link-missing-a"), std::string::npos) << error.what();
  }
}

// Starts a program (absolute path first) with its standard output and error
// in `log` when one is given, under ordinary scheduling even when started
// from a probe's real-time thread. -1 when it cannot start.
pid_t spawn(std::vector<std::string> words, const std::filesystem::path& log = {}) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sched_param ordinary{};
  posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
  posix_spawnattr_setschedparam(&attributes, &ordinary);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status (128 + signal when killed); -1 for no program.
int wait_for(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string text_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// orv-link started with `args`, asked to end (SIGTERM) when destroyed.
class LinkProgram {
 public:
  LinkProgram(std::vector<std::string> args, const std::filesystem::path& log) {
    args.insert(args.begin(), ORV_LINK_PROGRAM);
    pid_ = spawn(std::move(args), log);
  }
  ~LinkProgram() { finish(); }
  int finish() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    const int status = wait_for(pid_);
    pid_ = -1;
    return status;
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Without root it stops at once and says so. (A copy of the program in a
// folder anyone may enter: the build folder may be root's own.)
TEST(LinkProgram, SaysItNeedsRoot) {
  namespace fs = std::filesystem;
  const auto folder = fs::temp_directory_path() / ("orv-link-test-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const auto program = folder / "orv-link";
  fs::copy_file(ORV_LINK_PROGRAM, program, fs::copy_options::overwrite_existing);
  const auto log = folder / "unprivileged.log";
  const int status = wait_for(spawn({ORV_SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups", program.string(),
                                     "run", "--host", "orv-link-unprivileged-a", "--player", "orv-link-unprivileged-b"},
                                    log));
  const auto output = text_of(log);
  fs::remove_all(folder);
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("orv-link: the link emulator needs root"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists("/run/netns/orv-link-unprivileged-a"));
}

// The command-line form: the one-way delay changes from 10 to 60 ms during a
// run through its control socket, and the namespaces go when it ends.
TEST(LinkProgram, ChangesTheDelayThroughItsControlSocket) {
  const auto suffix = std::to_string(::getpid());
  const auto folder = std::filesystem::temp_directory_path() / ("orv-link-test-" + suffix);
  std::filesystem::create_directories(folder);
  const auto socket = (folder / "control").string();
  const auto log = folder / "link.log";
  const std::string host = "orv-link-cli-host-" + suffix, player = "orv-link-cli-player-" + suffix;
  ProbeResult result;
  {
    LinkProgram program({"run", "--host", host, "--player", player, "--both", "delay=10ms", "--control", socket}, log);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (text_of(log).find("ready") == std::string::npos && program.running() &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(text_of(log).find("ready"), std::string::npos) << text_of(log);
    const UdpSocket sender(host, LinkedNamespaces::host_address, 0);
    const UdpSocket receiver(player, LinkedNamespaces::player_address, port);
    ProbePlan plan;
    plan.duration = 2s;
    int set_status = -1;
    plan.steps.push_back(
        {1s, [&] { set_status = wait_for(spawn({ORV_LINK_PROGRAM, "set", socket, "host-to-player", "delay=60ms"})); }});
    result = run_probe(sender, receiver, LinkedNamespaces::player_address, port, plan);
    EXPECT_EQ(set_status, 0);
    EXPECT_EQ(program.finish(), 0) << text_of(log);
  }
  std::filesystem::remove_all(folder);
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + host)) << "the program left its namespace behind";
  const auto before = delays_ms(result, 0ms, 900ms);
  const auto after = delays_ms(result, 1100ms, 2s);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(after.empty());
  EXPECT_NEAR(quantile(before, 0.5), 10.5, 1.5);
  EXPECT_NEAR(quantile(after, 0.5), 60.5, 1.5);
}

}  // namespace
