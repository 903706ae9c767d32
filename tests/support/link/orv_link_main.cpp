// orv-link: two named network namespaces joined by an emulated link, for
// scripts and benchmarks.
//
//   orv-link run --host NAME --player NAME [--host-address A] [--player-address B]
//                [--seed N] [--both SETTINGS] [--host-to-player SETTINGS]
//                [--player-to-host SETTINGS] [--control SOCKET] [--counters-every MS]
//     Makes both namespaces (each with its loopback and one device, orvh or
//     orvp, holding its address), prints "ready" and forwards until SIGINT or
//     SIGTERM; then removes them. SETTINGS as in link_settings.h, for example
//     "delay=20ms jitter=5ms loss=1% rate=8mbit queue=64kb". With
//     --counters-every, every MS milliseconds a line "counters at SECONDS"
//     (the monotonic clock) with each direction's counters so far.
//   orv-link set SOCKET DIRECTION SETTINGS
//     Changes a running link: DIRECTION is host-to-player, player-to-host or
//     both; SETTINGS apply over the current ones ("clean" first to start over).
//     Prints the direction's settings now in force.
//
// Exit status 0, or 1 with the reason on standard error.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "linked_namespaces.h"

namespace {

using namespace orv::link;

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // The comparison keeps a byte for the closing zero, which the zeroed structure supplies:
  // sun_path has 108 bytes on Linux, so a path may have 107 characters.
  if (path.size() >= sizeof where.sun_path) throw std::runtime_error("the control socket path is too long");
  std::memcpy(where.sun_path, path.data(), path.size());
  return where;
}

// A Unix datagram socket; bound to `path` when it is not empty, otherwise to
// an automatic abstract address (so that the service can answer).
struct ControlSocket {
  int fd = -1;
  std::string path;
  explicit ControlSocket(std::string bound) : path(std::move(bound)) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("cannot make a control socket: ") + std::strerror(errno));
    int made = 0;
    if (path.empty()) {
      // Binding with the family alone makes Linux choose a free abstract address. An unbound
      // sender would have no address for the reply.
      const sa_family_t family = AF_UNIX;
      made = ::bind(fd, reinterpret_cast<const sockaddr*>(&family), sizeof family);
    } else {
      ::unlink(path.c_str());
      const auto where = socket_address(path);
      // bind refuses a path that already exists, hence the unlink before it.
      made = ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
    }
    if (made != 0) {
      const int error = errno;
      ::close(fd);
      throw std::runtime_error("cannot bind the control socket " + path + ": " + std::strerror(error));
    }
  }
  ~ControlSocket() {
    ::close(fd);
    // A bound socket's file outlives its descriptor and has to be removed by name; an abstract
    // address vanishes with the socket.
    if (!path.empty()) ::unlink(path.c_str());
  }
  // A copy would close the same descriptor twice.
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;
};

// One line of both directions' counters so far.
std::string counters_line(const LinkEmulator& link) {
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // Each direction takes at most 167 characters even with 20-digit counters, so two take 334 and
  // the line fits with its heading. `used` relies on that, as snprintf returns the length it
  // wanted to write.
  char text[512];
  int used = std::snprintf(text, sizeof text, "counters at %.3f", seconds);
  for (const auto& [name, direction] : {std::pair{"host-to-player", Direction::host_to_player},
                                        std::pair{"player-to-host", Direction::player_to_host}}) {
    const auto c = link.counters(direction);
    used += std::snprintf(text + used, sizeof text - static_cast<std::size_t>(used),
                          "  %s arrived %llu delivered %llu lost %llu queue-drops %llu queue-peak %zu", name,
                          static_cast<unsigned long long>(c.arrived), static_cast<unsigned long long>(c.delivered),
                          static_cast<unsigned long long>(c.lost_randomly + c.lost_in_burst),
                          static_cast<unsigned long long>(c.dropped_by_queue + c.dropped_over_limit), c.queue_peak_bytes);
  }
  return text;
}

// Splits a request at its first space: "both delay=5ms loss=1%" gives the direction "both" and the
// settings "delay=5ms loss=1%". A direction alone leaves no words to apply, so the reply shows the
// settings already in force.
std::string answer(LinkEmulator& link, const std::string& request) {
  const auto space = request.find(' ');
  const auto which = request.substr(0, space);
  const auto text = space == std::string::npos ? std::string() : request.substr(space + 1);
  std::vector<Direction> directions;
  if (which == "host-to-player" || which == "both") directions.push_back(Direction::host_to_player);
  if (which == "player-to-host" || which == "both") directions.push_back(Direction::player_to_host);
  if (directions.empty()) return "error: unknown direction \"" + which + "\"";
  std::string problem;
  std::string reply;
  // Each direction is parsed over its own current settings, so "both loss=1%" changes the loss and
  // leaves two different delays as they are.
  for (const auto direction : directions) {
    const auto settings = parse_settings(text, link.settings(direction), problem);
    if (!settings) return "error: " + problem;
    link.set(direction, *settings);
    reply += (direction == Direction::host_to_player ? "host-to-player " : "player-to-host ") + describe(*settings) + "\n";
  }
  return reply;
}

// Option names and link settings are checked before a namespace is made, so a mistyped word there
// leaves nothing to remove. Locals are destroyed in reverse order, which takes the link down
// before the namespaces its devices live in.
int run(const std::map<std::string, std::string>& options) {
  // Returns a copy, so a default built just for the call does not dangle.
  const auto option = [&](const std::string& name, const std::string& otherwise) {
    const auto found = options.find(name);
    return found == options.end() ? otherwise : found->second;
  };
  for (const auto& [name, value] : options) {
    if (name != "host" && name != "player" && name != "host-address" && name != "player-address" && name != "seed" &&
        name != "both" && name != "host-to-player" && name != "player-to-host" && name != "control" &&
        name != "counters-every") {
      throw std::runtime_error("unknown option --" + name);
    }
  }
  if (!options.count("host") || !options.count("player")) throw std::runtime_error("run needs --host and --player");
  std::string problem;
  LinkSettings settings;
  for (const auto& [name, direction] : {std::pair{"host-to-player", &settings.host_to_player},
                                        std::pair{"player-to-host", &settings.player_to_host}}) {
    // --both is the base and the direction's own option goes over it: --both "delay=20ms" with
    // --host-to-player "loss=1%" gives 20 ms and 1% loss one way, and 20 ms alone the other. An
    // absent option is an empty text that changes nothing.
    auto parsed = parse_settings(option("both", ""), {}, problem);
    if (parsed) parsed = parse_settings(option(name, ""), *parsed, problem);
    if (!parsed) throw std::runtime_error(problem);
    *direction = *parsed;
  }
  // The signals come through a descriptor, so the namespaces are always removed.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the link is made, because threads inherit the mask of the thread that starts
  // them. With the default action a signal would end the process without running destructors. One
  // that arrives during the setup stays pending until the first poll.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  NetworkNamespace host(option("host", ""));
  NetworkNamespace player(option("player", ""));
  std::optional<ControlSocket> control;
  // Bound before "ready" is printed, so a script may send a request as soon as it reads that word;
  // it waits in the socket until the loop gets to it.
  if (options.count("control")) control.emplace(option("control", ""));
  LinkEmulator link(LinkEnds{host.name(), player.name(), option("host-address", LinkedNamespaces::host_address),
                             option("player-address", LinkedNamespaces::player_address)},
                    settings, std::stoull(option("seed", "1")));
  // The flush matters when the output is a pipe, where a script waiting for "ready" would
  // otherwise find nothing.
  std::cout << "ready host-to-player " << describe(settings.host_to_player) << "; player-to-host "
            << describe(settings.player_to_host) << std::endl;
  // 0, the default, turns the periodic lines off and lets poll wait without a limit.
  const int counters_every_ms = std::stoi(option("counters-every", "0"));
  if (counters_every_ms < 0) throw std::runtime_error("--counters-every takes milliseconds");
  auto next_counters = std::chrono::steady_clock::now() + std::chrono::milliseconds(counters_every_ms);
  while (true) {
    int timeout_ms = -1;
    if (counters_every_ms > 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_counters) {
        std::cout << counters_line(link) << std::endl;
        // Counts from the time the line was due, not from now, so lateness does not add up: with
        // 100 ms, a line due at 100 and printed at 103 is followed by one due at 200. After a long
        // stall the missed lines come out one after another.
        next_counters += std::chrono::milliseconds(counters_every_ms);
      }
      // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the line is due. The max
      // keeps an overdue time from going negative, which poll takes as no limit.
      timeout_ms = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(std::max(next_counters - now, std::chrono::steady_clock::duration{}))
              .count());
    }
    // poll skips a negative descriptor and reports no events for it, so a run without --control
    // needs no separate case.
    pollfd waits[2] = {{signal_fd, POLLIN, 0}, {control ? control->fd : -1, POLLIN, 0}};
    // After EINTR the zeroed revents match neither test below and the loop goes round again.
    if (::poll(waits, 2, timeout_ms) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    if (waits[0].revents & POLLIN) break;
    if (waits[1].revents & POLLIN) {
      char request[4096];
      sockaddr_un from{};
      socklen_t from_size = sizeof from;
      // One datagram is one request, cut at 4095 bytes. `from` receives the sender's address, to
      // which the reply goes.
      const auto got = ::recvfrom(control->fd, request, sizeof request - 1, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      // A failed receive costs only that request; the link keeps forwarding.
      if (got < 0) continue;
      std::string text(request, static_cast<std::size_t>(got));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      const auto reply = answer(link, text);
      // The reply is printed here as well, so the run's own output shows when its settings
      // changed.
      std::cout << reply << std::flush;
      ::sendto(control->fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_size);
    }
  }
  std::cout << "host-to-player: " << link.counters(Direction::host_to_player).delivered << " delivered; player-to-host: "
            << link.counters(Direction::player_to_host).delivered << " delivered" << std::endl;
  ::close(signal_fd);
  return 0;
}

int set(const std::string& path, const std::string& request) {
  ControlSocket socket("");
  const auto to = socket_address(path);
  // Fails at once when no socket exists at that path; the timeout below covers a link that is
  // there but does not reply.
  if (::sendto(socket.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    throw std::runtime_error("cannot reach the link at " + path + ": " + std::strerror(errno));
  }
  pollfd wait{socket.fd, POLLIN, 0};
  if (::poll(&wait, 1, 5000) != 1) throw std::runtime_error("the link at " + path + " did not answer within 5 s");
  char reply[4096];
  const auto got = ::recv(socket.fd, reply, sizeof reply, 0);
  const std::string text(reply, got > 0 ? static_cast<std::size_t>(got) : 0);
  // The prefix is 7 characters long. Throwing the rest lets main print it after its own name and
  // exit with 1.
  if (text.rfind("error: ", 0) == 0) throw std::runtime_error(text.substr(7));
  std::cout << text;
  return 0;
}

constexpr const char* usage =
    "usage: orv-link run --host NAME --player NAME [--host-address A] [--player-address B] [--seed N]\n"
    "                    [--both SETTINGS] [--host-to-player SETTINGS] [--player-to-host SETTINGS] [--control SOCKET]\n"
    "                    [--counters-every MS]\n"
    "       orv-link set SOCKET host-to-player|player-to-host|both SETTINGS\n";

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() >= 3 && args[0] == "set") {
      std::string request = args[2];
      // Joins the remaining arguments with spaces, so SETTINGS may be quoted as one word or given
      // as several.
      for (std::size_t i = 3; i < args.size(); ++i) request += " " + args[i];
      return set(args[1], request);
    }
    // "run" and its name-value pairs make an odd count, as in run --host a --player b with 5; an
    // even one means an option lacks its value and gets the usage text.
    if (!args.empty() && args[0] == "run" && args.size() % 2 == 1) {
      std::map<std::string, std::string> options;
      for (std::size_t i = 1; i < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0) throw std::runtime_error("unexpected " + args[i]);
        // An option given twice keeps its last value.
        options[args[i].substr(2)] = args[i + 1];
      }
      return run(options);
    }
    std::cerr << usage;
    return 2;
  } catch (const std::exception& error) {
    // By now unwinding has destroyed what run had built, so the namespaces are taken down before
    // the reason is printed.
    std::cerr << "orv-link: " << error.what() << "\n";
    return 1;
  }
}
