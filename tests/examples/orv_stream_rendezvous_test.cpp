// orv-stream's rendezvous against strangers and interruptions: a Host and a
// Player process in two network namespaces made by the test, and the test's
// own TCP connections beside them (a stranger on the Player's side, a
// stand-in Host on the Host's side). The oracles are what crosses those
// connections, the processes' exit statuses and their lines.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "namespace_process.h"
#include "printed_pairing_code.h"
#include "split_network.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::NamespaceProcess;
using orv::test::SplitNetwork;
using Clock = std::chrono::steady_clock;

// How soon an interrupted side must have ended.
constexpr std::chrono::milliseconds interrupt_limit{ORV_INTERRUPT_LIMIT_MS};

std::vector<std::string> with_program(std::vector<std::string> args) {
  args.insert(args.begin(), ORV_STREAM_PROGRAM);
  return args;
}

struct StreamProcess : NamespaceProcess {
  StreamProcess(const SplitNetwork& network, bool host_side, std::vector<std::string> args, fs::path log,
                std::vector<std::string> environment = {})
      : NamespaceProcess(network, host_side, with_program(std::move(args)), std::move(log), std::move(environment)) {}
  void sigint() const { ::kill(pid(), SIGINT); }
};

struct TemporaryFolder : orv::test::ScratchFolder {
  TemporaryFolder() : ScratchFolder("orv-stream-rendezvous-test") {}
};

// One TCP connection of the test's own.
class Wire {
 public:
  Wire() = default;
  explicit Wire(int fd) : fd_(fd) {}
  Wire(Wire&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), received_(std::move(other.received_)), taken_(other.taken_),
        ended_(other.ended_) {}
  Wire& operator=(Wire&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(received_, other.received_);
    std::swap(taken_, other.taken_);
    std::swap(ended_, other.ended_);
    return *this;
  }
  ~Wire() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& received() const { return received_; }

  // Sends all of `bytes` within 5 s; false when the other end closed first.
  bool write(const std::string& bytes) {
    std::size_t done = 0;
    const auto end = Clock::now() + 5s;
    while (done < bytes.size() && Clock::now() < end) {
      const auto sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd entry{fd_, POLLOUT, 0};
        ::poll(&entry, 1, 100);
      } else {
        return false;
      }
    }
    return done == bytes.size();
  }
  // The next whole line within `limit`; nothing on timeout or end.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (true) {
      const auto newline = received_.find('\n', taken_);
      if (newline != std::string::npos) {
        auto text = received_.substr(taken_, newline - taken_);
        taken_ = newline + 1;
        return text;
      }
      if (!read_some(end)) return std::nullopt;
    }
  }
  // Whether the other end closed within `limit`, keeping what it sent.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (read_some(end)) {
    }
    return ended_;
  }

 private:
  bool read_some(Clock::time_point end) {
    while (!ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
      char chunk[4096];
      const auto got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) {
        received_.append(chunk, static_cast<std::size_t>(got));
        return true;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      ended_ = true;  // end of stream or reset
    }
    return false;
  }
  int fd_ = -1;
  std::string received_;
  std::size_t taken_ = 0;
  bool ended_ = false;
};

sockaddr_in address_of(const std::string& address, int port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &result.sin_addr);
  return result;
}

// A connection from the Player's side to the Host's address at `port`.
Wire connect_from_player(const SplitNetwork& network, int port) {
  int fd = -1;
  network.in_player([&] {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto to = address_of(SplitNetwork::host_address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  });
  return Wire(fd);
}

// A stand-in Host: a listening socket on the Host's address.
class StandInHost {
 public:
  StandInHost(const SplitNetwork& network, int port) {
    network.in_host([&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const auto at = address_of(SplitNetwork::host_address, port);
      if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd_, 4) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
  }
  ~StandInHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  Wire accept(std::chrono::milliseconds limit) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return Wire();
    return Wire(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
};

std::string pair_line(const std::string& code) { return "{\"type\":\"pair\",\"code\":\"" + code + "\"}\n"; }

// A code other than `code`, of the same form.
std::string other_code(std::string code, char digit = '1') {
  code[0] = code[0] == digit ? char('0' + (digit - '0' + 1) % 10) : digit;
  return code;
}

// Whatever of the session a connection saw.
bool learned_the_session(const std::string& received) {
  for (const char* secret : {"hello", "attempt_id", "fingerprint", "native_session_id", "bind"}) {
    if (received.find(secret) != std::string::npos) return true;
  }
  return false;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> host_args(const std::string& rendezvous, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"host", "--listen", rendezvous, "--size", "320x180", "--fps", "30", "--bitrate", "3",
                                "--wait", "20"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::vector<std::string> player_args(const std::string& rendezvous, const std::string& code,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"player", "--connect", rendezvous, "--code", code, "--no-window", "--wait", "20"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string endpoint(int port) { return std::string(SplitNetwork::host_address) + ":" + std::to_string(port); }

// Strangers, each on a connection of its own and the first connected before
// all others, say nothing, something malformed or a wrong code: the Host
// tells none of them anything, closes each but the silent one, keeps
// running, and the Player with the right code still pairs and streams.
TEST(OrvStreamRendezvous, StrangersNeitherPairNorLearnAndTheRightCodeStillPairs) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  TemporaryFolder folder;
  const int port = 47841;
  StreamProcess host(network, true, host_args(endpoint(port), {"--seconds", "2"}), folder.path / "host.log");
  const auto code = orv::test::pairing_code_of(host);
  ASSERT_EQ(code.size(), 8u) << host.output();
  auto silent = connect_from_player(network, port);  // never sends, never reads
  ASSERT_TRUE(silent.open());

  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a type that is no string", "{\"type\":1}\n"},
      {"a line that is no JSON", "orv-stream, let me in\n"},
      {"a line too long", std::string(64 * 1024, 'x')},
      {"a pairing line without a code", "{\"type\":\"pair\"}\n"},
      {"the Player's own messages", "{\"type\":\"clock\"}\n{\"type\":\"bye\"}\n"},
      {"a wrong code", pair_line(other_code(code))},
      {"a code of another form", pair_line("123")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stranger = connect_from_player(network, port);
    ASSERT_TRUE(stranger.open());
    stranger.write(c.bytes);  // a line too long may meet a closed connection
    EXPECT_TRUE(stranger.closed_within(5s)) << "the Host kept the stranger's connection open\n" << host.output();
    EXPECT_FALSE(learned_the_session(stranger.received())) << stranger.received();
    ASSERT_FALSE(host.finish(0ms).has_value()) << "the Host ended\n" << host.output();
  }

  StreamProcess player(network, false,
                       player_args(endpoint(port), code,
                                   {"--snapshots", folder.path.string(), "--wav", (folder.path / "played.wav").string(),
                                    "--seconds", "30"}),
                       folder.path / "player.log");
  const auto player_status = player.finish(60s);
  const auto host_status = host.finish(15s);
  SCOPED_TRACE("host:\n" + host.output() + "\nplayer:\n" + player.output());
  ASSERT_TRUE(player_status.has_value() && host_status.has_value()) << "a side did not end";
  EXPECT_EQ(*player_status, 0);
  EXPECT_EQ(*host_status, 0);  // by default one session, then the end
  EXPECT_TRUE(silent.closed_within(2s));
  EXPECT_EQ(silent.received(), "") << "the first connection was told something without a code";
}

// The third wrong code ends the Host (each answered with a refusal); a Player
// with the right code finds nobody after that; a Player needs a code at all.
TEST(OrvStreamRendezvous, ThreeWrongCodesEndTheRendezvous) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  TemporaryFolder folder;
  const int port = 47842;
  StreamProcess host(network, true, host_args(endpoint(port)), folder.path / "host.log");
  const auto code = orv::test::pairing_code_of(host);
  ASSERT_EQ(code.size(), 8u) << host.output();
  // The first wrong code from a Player, which says why it ends.
  StreamProcess wrong(network, false,
                      {"player", "--connect", endpoint(port), "--code", other_code(code, '1'), "--no-window", "--wait",
                       "5"},
                      folder.path / "wrong.log");
  const auto wrong_status = wrong.finish(10s);
  ASSERT_TRUE(wrong_status.has_value()) << wrong.output();
  EXPECT_EQ(*wrong_status, 1);
  EXPECT_TRUE(contains(wrong.output(), "the Host refused the pairing code")) << wrong.output();
  for (const char digit : {'2', '3'}) {
    auto guess = connect_from_player(network, port);
    ASSERT_TRUE(guess.open()) << host.output();
    guess.write(pair_line(other_code(code, digit)));
    EXPECT_TRUE(guess.closed_within(5s)) << host.output();
    EXPECT_TRUE(contains(guess.received(), "\"refused\"")) << guess.received();
    EXPECT_FALSE(learned_the_session(guess.received())) << guess.received();
  }
  const auto host_status = host.finish(5s);
  ASSERT_TRUE(host_status.has_value()) << "the Host still runs after three wrong codes\n" << host.output();
  EXPECT_EQ(*host_status, 1);
  EXPECT_TRUE(contains(host.output(), "three wrong pairing codes")) << host.output();

  StreamProcess late(network, false, {"player", "--connect", endpoint(port), "--code", code, "--no-window", "--wait", "2"},
                     folder.path / "late.log");
  const auto late_status = late.finish(10s);
  ASSERT_TRUE(late_status.has_value());
  EXPECT_EQ(*late_status, 1) << late.output();
}

// A paired client that sends without ever reading fills the Host's sends:
// Ctrl-C still ends the Host at once, and left alone the Host gives that
// connection up after its send deadline and ends, saying why.
TEST(OrvStreamRendezvous, AClientThatNeverReadsCannotHoldTheHost) {
  for (const bool interrupt : {true, false}) {
    SCOPED_TRACE(interrupt ? "interrupted" : "left alone");
    SplitNetwork network;
    ASSERT_TRUE(network.ready()) << network.problem();
    TemporaryFolder folder;
    const int port = 47843;
    StreamProcess host(network, true, host_args(endpoint(port)), folder.path / "host.log");
    const auto code = orv::test::pairing_code_of(host);
    ASSERT_EQ(code.size(), 8u) << host.output();
    auto client = connect_from_player(network, port);
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.write(pair_line(code)));
    const auto hello = client.line(5s);
    ASSERT_TRUE(hello && contains(*hello, "\"hello\"")) << host.output();

    // Questions until the Host stops taking them: it is then stuck answering.
    std::string questions;
    while (questions.size() < 64 * 1024) questions += "{\"type\":\"clock\"}\n";
    bool stuck = false;
    std::size_t at = 0;  // whole lines only: a block goes out from where the last send stopped
    for (const auto end = Clock::now() + 20s; !stuck && Clock::now() < end;) {
      const auto sent = ::send(client.fd(), questions.data() + at, questions.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        at = (at + static_cast<std::size_t>(sent)) % questions.size();
      } else if (sent < 0 && errno == EAGAIN) {
        pollfd entry{client.fd(), POLLOUT, 0};
        stuck = ::poll(&entry, 1, 300) == 0;
      } else if (sent < 0) {
        break;
      }
    }
    ASSERT_TRUE(stuck) << "the Host kept reading\n" << host.output();
    if (interrupt) {
      host.sigint();
      const auto status = host.finish(interrupt_limit);
      ASSERT_TRUE(status.has_value()) << "the Host still runs " << interrupt_limit.count() << " ms after SIGINT\n" << host.output();
      EXPECT_EQ(*status, 130) << host.output();
      EXPECT_TRUE(contains(host.output(), "stopped by the user")) << host.output();
    } else {
      const auto status = host.finish(15s);
      ASSERT_TRUE(status.has_value()) << "the Host still runs\n" << host.output();
      EXPECT_EQ(*status, 1) << host.output();
      EXPECT_TRUE(contains(host.output(), "stopped reading")) << host.output();
    }
  }
}

// A route in the Player's namespace through the Host's namespace, which does
// not forward and so drops without a word: 10.80.0.1 never answers.
bool add_silent_address(SplitNetwork& network) {
  return network.run_in_player({"ip", "route", "add", "10.80.0.0/24", "via", SplitNetwork::host_address});
}
constexpr const char* silent_endpoint = "10.80.0.1:47800";

// A hello the Player accepts.
const std::string stand_in_hello =
    "{\"type\":\"hello\",\"attempt_id\":\"" + std::string(32, 'a') + "\",\"native_session_id\":\"" +
    std::string(32, 'b') + "\",\"native_authorization_generation\":\"" + std::string(32, 'c') +
    "\",\"source_generation\":\"" + std::string(32, 'd') + "\",\"host_fingerprint\":\"" + std::string(64, 'e') +
    "\",\"player_fingerprint\":\"" + std::string(64, 'f') +
    "\",\"width\":320,\"height\":180,\"fps\":30,\"bitrate_mbps\":3,\"codec\":\"h264\"}\n";

// SIGINT in every phase of either side ends it within a second, saying so.
TEST(OrvStreamRendezvous, CtrlCEndsEveryPhaseAtOnce) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  ASSERT_TRUE(add_silent_address(network)) << network.problem();
  TemporaryFolder folder;
  int port = 47850;
  // What a case keeps alive while its process is in the phase.
  struct InPhase {
    std::unique_ptr<StreamProcess> process;
    std::unique_ptr<StandInHost> stand_in;
    Wire wire;
  };
  struct Case {
    const char* phase;
    std::function<void(InPhase&, int port)> reach;  // fails the test when the phase is not reached
  };
  // A log of each case's own (named after its port).
  const auto log = [&](int p) { return folder.path / ("phase-" + std::to_string(p) + ".log"); };
  const auto start_host = [&](InPhase& in, int p) {
    in.process = std::make_unique<StreamProcess>(network, true, host_args(endpoint(p)), log(p));
    return orv::test::pairing_code_of(*in.process);
  };
  const auto start_player = [&](InPhase& in, const std::string& to, int p) {
    in.process = std::make_unique<StreamProcess>(network, false, player_args(to, "12345678"), log(p));
  };
  const auto stand_in_paired = [&](InPhase& in, int p) {
    in.stand_in = std::make_unique<StandInHost>(network, p);
    ASSERT_TRUE(in.stand_in->listening());
    start_player(in, endpoint(p), p);
    in.wire = in.stand_in->accept(10s);
    ASSERT_TRUE(in.wire.open()) << in.process->output();
    const auto pair = in.wire.line(5s);
    ASSERT_TRUE(pair && contains(*pair, "\"pair\"") && contains(*pair, "12345678")) << in.process->output();
  };
  // A stand-in codec probe first on PATH that notes its start and never answers.
  const auto slow_probe = folder.path / "slow-probe";
  fs::create_directories(slow_probe);
  std::ofstream(slow_probe / "orv-codec-probe") << "#!/bin/sh\ntouch \"$0.ran\"\nexec sleep 60\n";
  fs::permissions(slow_probe / "orv-codec-probe", fs::perms::owner_all);
  const auto probe_environment = [&] {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string(*entry).starts_with("PATH=")) variables.emplace_back(*entry);
    }
    const char* path = std::getenv("PATH");
    variables.push_back("PATH=" + slow_probe.string() + ":" + (path ? path : "/usr/bin:/bin"));
    return variables;
  };
  const std::vector<Case> cases = {
      {"host probing the codecs",
       [&](InPhase& in, int p) {
         in.process = std::make_unique<StreamProcess>(network, true, host_args(endpoint(p)), log(p), probe_environment());
         const auto ran = slow_probe / "orv-codec-probe.ran";
         const auto deadline = std::chrono::steady_clock::now() + 10s;
         while (!fs::exists(ran) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
         ASSERT_TRUE(fs::exists(ran)) << "the Host never ran the codec probe\n" << in.process->output();
       }},
      {"host waiting for a Player", [&](InPhase& in, int p) { ASSERT_FALSE(start_host(in, p).empty()); }},
      {"host with a silent stranger connected",
       [&](InPhase& in, int p) {
         ASSERT_FALSE(start_host(in, p).empty());
         in.wire = connect_from_player(network, p);
         ASSERT_TRUE(in.process->wait_for_output("a connection from", 5s)) << in.process->output();
       }},
      {"host paired, waiting for media",
       [&](InPhase& in, int p) {
         const auto code = start_host(in, p);
         in.wire = connect_from_player(network, p);
         ASSERT_TRUE(in.wire.write(pair_line(code)));
         const auto hello = in.wire.line(5s);
         ASSERT_TRUE(hello && contains(*hello, "\"hello\"")) << in.process->output();
       }},
      {"player connecting to a silent address",
       [&](InPhase& in, int p) {
         start_player(in, silent_endpoint, p);
         ASSERT_TRUE(in.process->wait_for_output("connecting to", 5s)) << in.process->output();
       }},
      {"player retrying while nothing listens",
       [&](InPhase& in, int p) {
         start_player(in, endpoint(p), p);
         ASSERT_TRUE(in.process->wait_for_output("connecting to", 5s)) << in.process->output();
       }},
      {"player waiting for the hello", stand_in_paired},
      {"player comparing clocks",
       [&](InPhase& in, int p) {
         stand_in_paired(in, p);
         ASSERT_TRUE(in.wire.write(stand_in_hello));
         const auto clock = in.wire.line(5s);
         ASSERT_TRUE(clock && contains(*clock, "\"clock\"")) << in.process->output();
       }},
      {"player waiting for media",
       [&](InPhase& in, int p) {
         stand_in_paired(in, p);
         ASSERT_TRUE(in.wire.write(stand_in_hello));
         ASSERT_TRUE(in.wire.line(5s));
         ASSERT_TRUE(in.wire.write("{\"type\":\"clock\",\"now_us\":0}\n"));
         const auto offer = in.wire.line(10s);
         ASSERT_TRUE(offer && contains(*offer, "\"signal\"")) << in.process->output();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    InPhase in;
    c.reach(in, port++);
    if (testing::Test::HasFatalFailure()) return;
    in.process->sigint();
    const auto status = in.process->finish(interrupt_limit);
    ASSERT_TRUE(status.has_value()) << "still running " << interrupt_limit.count() << " ms after SIGINT\n" << in.process->output();
    EXPECT_EQ(*status, 130) << in.process->output();
    EXPECT_TRUE(contains(in.process->output(), "stopped by the user")) << in.process->output();
  }
}

// A Player's wait bounds its connection even to an address that never answers.
TEST(OrvStreamRendezvous, ConnectingToASilentAddressEndsWithinTheWait) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  ASSERT_TRUE(add_silent_address(network)) << network.problem();
  TemporaryFolder folder;
  StreamProcess player(network, false,
                       {"player", "--connect", silent_endpoint, "--code", "12345678", "--no-window", "--wait", "2"},
                       folder.path / "player.log");
  const auto status = player.finish(8s);
  ASSERT_TRUE(status.has_value()) << "still connecting after 8 s with --wait 2\n" << player.output();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(contains(player.output(), "no answer from 10.80.0.1:47800")) << player.output();
}

// Snapshots and recordings only when asked, into a folder that exists, never
// over an existing file; what cannot work is refused before meeting the Host.
TEST(OrvStreamRendezvous, ThePlayerWritesOnlyWhatItIsAskedAndNeverOverwrites) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  TemporaryFolder folder;
  const int port = 47860;
  const auto taken = folder.path / "taken.wav", taken_list = folder.path / "taken.txt";
  std::ofstream(taken) << "mine";
  std::ofstream(taken_list) << "mine";
  struct Refused {
    const char* name;
    std::vector<std::string> extra;
    const char* says;
  };
  const std::vector<Refused> refused = {
      {"a snapshot folder that does not exist", {"--snapshots", (folder.path / "missing").string()}, "does not exist"},
      {"a WAV file that exists", {"--wav", taken.string()}, "exists"},
      {"a file of shown pictures that exists", {"--pictures", taken_list.string()}, "exists already"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    StreamProcess player(network, false, player_args(endpoint(port), "12345678", r.extra), folder.path / "refused.log");
    const auto status = player.finish(3s);
    ASSERT_TRUE(status.has_value()) << "not refused at once\n" << player.output();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(contains(player.output(), r.says)) << player.output();
  }
  EXPECT_EQ(orv::test::file_text(taken), "mine");
  EXPECT_EQ(orv::test::file_text(taken_list), "mine");

  // A whole session: nothing in the Player's current folder, snapshot names
  // that are taken stay as they were, and so does the file of shown pictures
  // that someone else made while the Player streamed.
  const auto here = folder.path / "current", shots = folder.path / "shots";
  fs::create_directories(here);
  fs::create_directories(shots);
  for (int number = 0; number < 600; ++number) {
    std::ofstream(shots / ("snapshot-" + std::to_string(number) + ".png")) << "mine";
  }
  StreamProcess host(network, true, host_args(endpoint(port), {"--seconds", "3"}), folder.path / "host.log");
  const auto code = orv::test::pairing_code_of(host);
  ASSERT_EQ(code.size(), 8u) << host.output();
  const auto previous = fs::current_path();
  fs::current_path(here);  // the Player starts in `here`
  const auto list = folder.path / "shown.txt";
  StreamProcess player(network, false,
                       player_args(endpoint(port), code,
                                   {"--snapshots", shots.string(), "--every", "1", "--pictures", list.string()}),
                       folder.path / "player.log");
  fs::current_path(previous);
  EXPECT_TRUE(player.wait_for_output("player: media ready", 30s)) << player.output();
  std::ofstream(list) << "mine";
  const auto player_status = player.finish(60s);
  const auto host_status = host.finish(15s);
  SCOPED_TRACE("host:\n" + host.output() + "\nplayer:\n" + player.output());
  ASSERT_TRUE(player_status.has_value() && host_status.has_value());
  EXPECT_EQ(*player_status, 0);
  EXPECT_EQ(*host_status, 0);
  EXPECT_TRUE(fs::is_empty(here)) << "the Player wrote into its current folder";
  int kept = 0;
  for (const auto& entry : fs::directory_iterator(shots)) kept += orv::test::file_text(entry.path()) == "mine";
  EXPECT_EQ(kept, 600) << "a taken snapshot name was overwritten";
  EXPECT_TRUE(contains(player.output(), "snapshot not written"));
  EXPECT_EQ(orv::test::file_text(list), "mine") << "the file of shown pictures was overwritten";
  EXPECT_TRUE(contains(player.output(), "the shown pictures were not written")) << player.output();
}

// Addresses a rendezvous cannot use, and a Player without a code, are refused
// at once with the reason.
TEST(OrvStreamRendezvous, CommandLinesThatCannotWorkAreRefusedAtOnce) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  TemporaryFolder folder;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"player", "--connect", "127.0.0.1:47800", "--code", "12345678"}, "loopback"},
      {{"player", "--connect", "localhost:47800", "--code", "12345678"}, "not a host name"},
      {{"host", "--listen", "127.0.0.2:47800"}, "loopback"},
      {{"host", "--listen", "orv-host.example:47800"}, "not a host name"},
      {{"player", "--connect", "10.79.0.1:47800", "--wait", "1"}, "--code"},
      {{"player", "--connect", "10.79.0.1:47800", "--code", "12ab", "--wait", "1"}, "--code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    StreamProcess run(network, c.args[0] == "host", c.args, folder.path / "refused.log");
    const auto status = run.finish(3s);
    ASSERT_TRUE(status.has_value()) << run.output();
    EXPECT_EQ(*status, 2) << run.output();
    EXPECT_TRUE(contains(run.output(), c.says)) << run.output();
  }
}

// --serve: one Player after another, each with a new code; the Host stays
// until interrupted.
TEST(OrvStreamRendezvous, AServingHostTakesOnePlayerAfterAnother) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << network.problem();
  TemporaryFolder folder;
  const int port = 47870;
  StreamProcess host(network, true, host_args(endpoint(port), {"--serve", "--seconds", "2"}), folder.path / "host.log");
  std::vector<std::string> codes;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("Player " + std::to_string(round + 1));
    // The code of the round-th "pairing code" line.
    std::string code;
    for (const auto end = Clock::now() + 20s; code.empty() && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
      const auto output = host.output();
      std::size_t lines = 0;
      for (auto at = output.find("pairing code "); at != std::string::npos; at = output.find("pairing code ", at + 1)) {
        ++lines;
      }
      if (lines > codes.size()) code = orv::test::last_pairing_code(output).value_or("");
    }
    ASSERT_EQ(code.size(), 8u) << host.output();
    for (const auto& earlier : codes) EXPECT_NE(code, earlier) << "a pairing code was used twice";
    codes.push_back(code);
    StreamProcess player(network, false, player_args(endpoint(port), code, {"--seconds", "30"}),
                         folder.path / ("player" + std::to_string(round) + ".log"));
    const auto status = player.finish(60s);
    ASSERT_TRUE(status.has_value()) << player.output();
    EXPECT_EQ(*status, 0) << player.output() << "\nhost:\n" << host.output();
  }
  ASSERT_FALSE(host.finish(0ms).has_value()) << "a serving Host ended after its Players\n" << host.output();
  ASSERT_TRUE(host.wait_for_output("taking the next Player", 5s));
  host.sigint();
  const auto status = host.finish(interrupt_limit);
  ASSERT_TRUE(status.has_value()) << host.output();
  EXPECT_TRUE(contains(host.output(), "stopped by the user")) << host.output();
}

}  // namespace
