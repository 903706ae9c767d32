// The page computes the binding digest over its own canonical JSON text
// (examples/browser-player/canonical.js, with SubtleCrypto); it must be byte for
// byte the engine's. The page's module runs unchanged in Node here, on a
// table of values that differ between careless serialisers; the engine's
// contract code is the oracle.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv/internet/canonical.h"

namespace {

using nlohmann::json;

// Runs the page's canonicalText and canonicalDigest on each value (given as
// JSON text lines) and returns one "text\tdigest" line per value.
std::vector<std::string> page_canonical(const std::vector<std::string>& values) {
  std::string script = "import(" + json(std::string("file://") + ORV_BROWSER_PLAYER_PAGE + "/canonical.js").dump() +
                       ").then(async (m) => { for (const text of " + json(values).dump() +
                       ") { const v = JSON.parse(text); process.stdout.write(JSON.stringify([m.canonicalText(v), "
                       "await m.canonicalDigest(v)]) + \"\\n\"); } })";
  // node --input-type=module -e SCRIPT, its standard output read through a pipe (no shell).
  std::vector<std::string> lines;
  int out[2];
  if (::pipe(out) != 0) return lines;
  std::string node = ORV_NODE_PROGRAM, flag = "--input-type=module", eval = "-e";
  char* argv[] = {node.data(), flag.data(), eval.data(), script.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  for (std::size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

TEST(BrowserCanonicalText, MatchesTheEnginesTextAndDigest) {
  const std::vector<std::string> values = {
      R"({"b":1,"a":[true,false,null],"c":{"z":"","y":-7}})",
      R"({"Z":1,"a":2,"_":3,"é":4,"z":5,"~":6,"\u00e9t\u00e9":7})",
      R"({"quote":"\"","backslash":"\\","slash":"/","controls":"\b\t\n\f\r\u0001\u001f\u007f"})",
      R"({"text":"ümlaut ✓ 😀 \u2028 \u2029","big":9007199254740991,"negative":-9007199254740991})",
      R"({"binding":{"media":{"width":1280,"codec":"h264"},"scopes":["audio","screen","input"],"expires_at":"2026-12-15T00:27:19.049Z"}})",
      R"([[],{},"",0])",
  };
  const auto page = page_canonical(values);
  ASSERT_EQ(page.size(), values.size()) << "node did not run the page's module";
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i]);
    const auto value = json::parse(values[i]);
    const auto answer = json::parse(page[i]);
    EXPECT_EQ(answer.at(0).get<std::string>(), orv::internet::canonical(value));
    EXPECT_EQ(answer.at(1).get<std::string>(), orv::internet::canonical_digest(value));
  }
}

}  // namespace
