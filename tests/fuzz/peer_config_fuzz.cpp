// libFuzzer target: the peer engine's configuration and bind texts, read as
// orv_webrtc_create and orv_webrtc_bind read them (depth limit, then the
// parser). The first byte chooses the text: 0 a configuration, otherwise a bind
// text checked against the configuration in tests/fuzz/seeds/peer_config_fuzz.
// Failures are only the engine's codes and the JSON library's errors. An
// accepted configuration reports what its document says and is accepted
// again from its canonical text; an accepted binding's digest is that of its
// canonical text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "binding.h"
#include "fuzz_support.h"
#include "orv/internet/canonical.h"
#include "orv/internet/formats.h"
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

// "RTC_CONFIG", "INTERNET_TRANSPORT_INVALID": what the engine's errors say.
bool upper_case_code(const std::string& text) {
  const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  return !text.empty() && upper(text.front()) &&
         std::all_of(text.begin(), text.end(), [&](char c) { return upper(c) || (c >= '0' && c <= '9') || c == '_'; });
}

// Runs `step`; true when it returned. A refusal must be one of the engine's or
// the contract's upper-case codes, the backend error, or the JSON library's
// own error; anything else escapes and stops the run.
template <typename Step>
bool completes(Step&& step) {
  try {
    step();
    return true;
  } catch (const json::exception&) {
  } catch (const std::runtime_error& failure) {  // engine codes, the backend error
    const std::string code = failure.what();
    ORV_FUZZ_REQUIRE(upper_case_code(code) || code == "internet_backend");
  } catch (const std::invalid_argument& refused) {  // contract codes
    ORV_FUZZ_REQUIRE(upper_case_code(refused.what()));
  }
  return false;
}

// What an accepted configuration says is what its document says, and the
// document written as canonical text and read again is accepted the same.
void check_config(const json& parsed) {
  // Without the host callbacks no configuration is accepted.
  ORV_FUZZ_REQUIRE(!completes([&] { webrtc::PeerConfig(parsed, false); }));
  std::optional<webrtc::PeerConfig> config;
  if (!completes([&] { config.emplace(parsed, true); })) return;
  ORV_FUZZ_REQUIRE(config->document() == parsed);
  ORV_FUZZ_REQUIRE(config->is_host() == (parsed.at("role") == "host"));
  ORV_FUZZ_REQUIRE(parsed.at("role") == "host" || parsed.at("role") == "player");
  ORV_FUZZ_REQUIRE(json(config->remaining_ms()) == parsed.at("remaining_ms"));
  ORV_FUZZ_REQUIRE(config->remaining_ms() >= 1 && config->remaining_ms() <= 120000);
  ORV_FUZZ_REQUIRE(json(config->transport_epoch()) == parsed.at("transport_epoch") && config->transport_epoch() >= 1);
  const bool local = parsed.contains("connection_kind") && parsed["connection_kind"] == "local";
  ORV_FUZZ_REQUIRE(config->local() == local);
  std::string attempt = parsed.at(local ? "attempt_id" : "access_request_id").get<std::string>();
  if (!local) std::erase(attempt, '-');
  ORV_FUZZ_REQUIRE(config->attempt_id() == attempt && orv::internet::hex32(attempt));
  ORV_FUZZ_REQUIRE(orv::internet::canonical(config->media().json()) == orv::internet::canonical(parsed.at("media")));
  if (local) {
    ORV_FUZZ_REQUIRE(completes([&] { webrtc::check_local_connection(parsed); }));
  } else {
    ORV_FUZZ_REQUIRE(!config->listed_address("10.0.0.1", true) && !config->listed_address("10.0.0.1", false));
  }

  const auto again = read(orv::internet::canonical(parsed));
  ORV_FUZZ_REQUIRE(!again.is_discarded() && again == parsed);
  std::optional<webrtc::PeerConfig> reread;
  ORV_FUZZ_REQUIRE(completes([&] { reread.emplace(again, true); }));
  ORV_FUZZ_REQUIRE(reread->attempt_id() == config->attempt_id() && reread->is_host() == config->is_host());

  // The factory step's readers: what they accept is the document's lists.
  std::vector<webrtc::IceServer> servers;
  if (completes([&] { servers = config->ice_servers(); })) {
    const auto& list = parsed.at("ice_servers");
    ORV_FUZZ_REQUIRE(servers.size() == list.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      ORV_FUZZ_REQUIRE(json(servers[i].urls) == list[i].at("urls"));
      ORV_FUZZ_REQUIRE(servers[i].username.has_value() == list[i].contains("username"));
      ORV_FUZZ_REQUIRE(servers[i].credential.has_value() == list[i].contains("credential"));
    }
  }
  std::vector<webrtc::VideoFormat> formats;
  if (completes([&] { formats = config->video_formats(); })) {
    const auto& list = parsed.at("video_formats");
    ORV_FUZZ_REQUIRE(!formats.empty() && formats.size() == list.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
      ORV_FUZZ_REQUIRE(formats[i].name == list[i].at("name"));
      ORV_FUZZ_REQUIRE(formats[i].name == "AV1" || formats[i].name == "H264" || formats[i].name == "H265");
      ORV_FUZZ_REQUIRE(json(formats[i].parameters) == list[i].at("parameters"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 16'385) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 0) {
    const json parsed = read(text);
    if (!parsed.is_discarded()) check_config(parsed);
    return 0;
  }
  static const webrtc::PeerConfig config(read(host_config), true);
  if (!orv::internet::nested_within(text)) return 0;
  std::optional<webrtc::Binding> binding;
  const auto check = [&] {
    binding.emplace(webrtc::check_binding(text, config, std::string(64, 'a'), std::string(64, 'b')));
  };
  if (completes(check)) {
    ORV_FUZZ_REQUIRE(binding->digest == orv::internet::canonical_digest(json::parse(text).at("binding")));
  }
  return 0;
}
