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
const char* const host_config = R"({"role":"host","remaining_ms":60000,"transport_epoch":7,"media":{"width":1920,"height":1080,"fps":60,"bitrate_mbps":20,"codec":"h264","codec_profile":"high","fps_mode":"normal","bit_depth":8,"chroma":"420","audio_codec":"opus","audio_channels":2,"audio_sample_rate":48000},"ice_servers":[],"video_formats":[{"name":"H264","parameters":{"profile-level-id":"64002a","packetization-mode":"1","level-asymmetry-allowed":"1"}}],"connection_kind":"internet","pairing_generation":3,"access_request_id":"123e4567-e89b-12d3-a456-426614174000","room_id":"r0000000000000000000000000000000000000000000","host_device_id":"host-device","player_device_id":"player-device"})";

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
