// libFuzzer target: the applier's side of the line protocol, reading the
// wizard's confirmation from a pipe. The line read is exactly the bytes before
// the first line feed when that fits the limit, nothing otherwise, and not one
// byte after the line feed is consumed.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "line_channel.h"

namespace {
constexpr std::size_t limit = 64;  // as the applier reads "APPLY"
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 60'000) return 0;  // within one pipe buffer, so the write never blocks
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return 0;
  ORV_FUZZ_REQUIRE(::write(ends[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  const auto line = orv::setup::read_line(ends[0], limit);
  std::string rest;
  char buffer[4096];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) rest.append(buffer, static_cast<std::size_t>(got));
  ::close(ends[0]);

  const auto feed = input.find('\n');
  if (feed != std::string_view::npos && feed <= limit) {
    ORV_FUZZ_REQUIRE(line && *line == input.substr(0, feed));
    ORV_FUZZ_REQUIRE(rest == input.substr(feed + 1));
  } else {
    ORV_FUZZ_REQUIRE(!line);
    // Only what was needed to refuse: up to the limit plus one byte, or all of a short input.
    const std::size_t consumed = input.size() - rest.size();
    ORV_FUZZ_REQUIRE(consumed == (feed == std::string_view::npos ? std::min(input.size(), limit + 1) : limit + 1));
  }
  if (line) ORV_FUZZ_REQUIRE(line->size() <= limit && line->find('\n') == std::string::npos);
  return 0;
}
