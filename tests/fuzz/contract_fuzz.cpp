// libFuzzer target: Identity::parse, Media::parse and timestamp on arbitrary
// input. Any failure must be one of the documented error kinds.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "orv/internet/canonical.h"
#include "orv/internet/error.h"
#include "orv/internet/formats.h"
#include "orv/internet/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    orv::internet::timestamp(text);
  } catch (const orv::internet::Error&) {
  }
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  for (auto parse : {+[](const nlohmann::json& j) { orv::internet::webrtc::Identity::parse(j); },
                     +[](const nlohmann::json& j) { orv::internet::webrtc::Media::parse(j); }}) {
    try {
      parse(value);
    } catch (const nlohmann::json::exception&) {
    } catch (const std::invalid_argument&) {
    }
  }
  try {
    orv::internet::canonical(value);
  } catch (const nlohmann::json::exception&) {
  }
  return 0;
}
