// libFuzzer target: the peer engine's configuration and bind texts, read as
// orv_webrtc_create and orv_webrtc_bind read them (depth limit, then the
// parser). The first byte chooses the text: 0 a configuration, otherwise a bind
// text checked against the configuration in tests/fuzz/seeds/peer_config_fuzz.
// Failures are only the engine's codes and the JSON library's errors; an
// accepted binding's digest is that of its canonical text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "binding.h"
#include "fuzz_support.h"
#include "orv/internet/canonical.h"
#include "orv/internet/nesting.h"
#include "peer_config.h"

using nlohmann::json;
namespace webrtc = orv::internet::webrtc;

namespace {

// A Host's configuration of an internet session (the seed's, inlined so the
// target needs no file).
const char* const host_config = ORV_FUZZ_PEER_CONFIG;

json read(const std::string& text) {
  if (!orv::internet::nested_within(text)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16'385) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] == 0) {
      const json parsed = read(text);
      if (parsed.is_discarded()) return 0;
      const webrtc::PeerConfig config(parsed, true);
      config.ice_servers();
      config.video_formats();
      return 0;
    }
    static const webrtc::PeerConfig config(read(host_config), true);
    if (!orv::internet::nested_within(text)) return 0;
    const auto binding = webrtc::check_binding(text, config, std::string(64, 'a'), std::string(64, 'b'));
    ORV_FUZZ_REQUIRE(binding.digest == orv::internet::canonical_digest(json::parse(text).at("binding")));
  } catch (const std::runtime_error&) {  // engine codes, and the JSON library's errors
  } catch (const std::invalid_argument&) {  // contract codes
  } catch (const json::exception&) {
  }
  return 0;
}
