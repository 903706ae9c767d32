// libFuzzer target: timestamp, Identity::parse, Media::parse and canonical on
// arbitrary input. Failures are only the documented error kinds, and what is
// accepted reads back the same:
// - an accepted time stamp, written again as a plain UTC time stamp, reads as
//   the same instant, and its offset moves the instant by the offset's size;
// - an accepted Identity or Media record, written again from what was read,
//   is the input's canonical text, and that text is read as the same record;
// - the canonical text of a parsed value never fails, and parsed again gives
//   the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "orv/internet/canonical.h"
#include "orv/internet/error.h"
#include "orv/internet/formats.h"
#include "orv/internet/records.h"
#include "orv/internet/role.h"

using nlohmann::json;
namespace internet = orv::internet;
namespace webrtc = orv::internet::webrtc;

namespace {

std::optional<std::int64_t> read_timestamp(const std::string& text) {
  try {
    return internet::timestamp(text);
  } catch (const internet::Error&) {
    return std::nullopt;
  }
}

// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since the epoch.
std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ORV_FUZZ_REQUIRE(::gmtime_r(&t, &tm) != nullptr);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void check_timestamp(const std::string& text) {
  const auto nanoseconds = read_timestamp(text);
  if (!nanoseconds) return;
  // Whole seconds (a fraction is read and dropped), never before the epoch.
  ORV_FUZZ_REQUIRE(*nanoseconds >= 0 && *nanoseconds % 1'000'000'000 == 0);
  const std::int64_t seconds = *nanoseconds / 1'000'000'000;
  const std::string written = utc_text(seconds);
  const auto again = read_timestamp(written);
  // A time stamp from 2020 with an offset can name an instant of 2019, which
  // is refused as UTC text: the only accepted text whose instant is not.
  if (written < "2020") {
    ORV_FUZZ_REQUIRE(!again && written >= "2019-12-31");
    return;
  }
  ORV_FUZZ_REQUIRE(again && *again == *nanoseconds);

  // A "+HH:MM" or "-HH:MM" offset names the local time that far ahead of (or
  // behind) UTC: the same date and time with "Z" is that much later (or
  // earlier), when that text is accepted too.
  const std::string zone = text.substr(text.size() - 6);
  if ((zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto utc = read_timestamp(text.substr(0, 19) + "Z");
    if (!utc) return;
    const auto two_digits = [&](std::size_t at) { return (zone[at] - '0') * 10 + (zone[at + 1] - '0'); };
    const std::int64_t shift = two_digits(1) * 3600 + two_digits(4) * 60;
    ORV_FUZZ_REQUIRE(*utc / 1'000'000'000 - seconds == (zone[0] == '+' ? shift : -shift));
  }
}

// Parses `value` as a record; true when accepted. Refusals are contract codes
// or the JSON library's errors.
template <typename Parse>
bool accepted(Parse&& parse, const json& value) {
  try {
    parse(value);
    return true;
  } catch (const json::exception&) {
  } catch (const std::invalid_argument& refused) {
    const std::string code = refused.what();
    ORV_FUZZ_REQUIRE(code.starts_with("RTC_"));
  }
  return false;
}

void check_identity(const json& value) {
  webrtc::Identity identity;
  if (!accepted([&](const json& j) { identity = webrtc::Identity::parse(j); }, value)) return;
  const json written = {{"version", internet::contract_revision},
                        {"stack", identity.stack},
                        {"transport_epoch", identity.transport_epoch},
                        {"host_dtls_sha256", identity.host_dtls_sha256},
                        {"player_dtls_sha256", identity.player_dtls_sha256}};
  ORV_FUZZ_REQUIRE(internet::canonical(written) == internet::canonical(value));
  const auto again = webrtc::Identity::parse(json::parse(internet::canonical(written)));
  ORV_FUZZ_REQUIRE(again.transport_epoch == identity.transport_epoch && again.stack == identity.stack &&
                   again.host_dtls_sha256 == identity.host_dtls_sha256 &&
                   again.player_dtls_sha256 == identity.player_dtls_sha256);
}

void check_media(const json& value) {
  webrtc::Media media;
  if (!accepted([&](const json& j) { media = webrtc::Media::parse(j); }, value)) return;
  const std::string written = internet::canonical(media.json());
  ORV_FUZZ_REQUIRE(written == internet::canonical(value));
  const auto again = webrtc::Media::parse(json::parse(written));
  ORV_FUZZ_REQUIRE(internet::canonical(again.json()) == written);
  const auto policy = media.media_policy();
  ORV_FUZZ_REQUIRE(policy.width == static_cast<std::uint32_t>(media.width) &&
                   policy.height == static_cast<std::uint32_t>(media.height) &&
                   policy.bitrate_bps == static_cast<std::uint32_t>(media.bitrate_mbps) * 1'000'000u);
  ORV_FUZZ_REQUIRE(policy.codec_kind >= 2 && policy.codec_kind <= 4 && policy.fps_mode <= 1);
}

void check_canonical(const json& value) {
  std::string text;
  try {
    text = internet::canonical(value);
  } catch (const json::exception&) {
    ORV_FUZZ_REQUIRE(!"the canonical text of a parsed value failed");
  }
  const auto again = json::parse(text, nullptr, false);
  ORV_FUZZ_REQUIRE(!again.is_discarded());
  ORV_FUZZ_REQUIRE(internet::canonical(again) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_timestamp(text);
  const auto value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  check_identity(value);
  check_media(value);
  check_canonical(value);
  return 0;
}
