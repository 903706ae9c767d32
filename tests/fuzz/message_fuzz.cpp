// libFuzzer target: what the signaling service pushes and answers, converted
// as the client converts it (from_sio with its limits), then checked as a
// pushed message and as the response of each call. Failures are only the
// documented error kinds; a converted value is unchanged by converting again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "orv/internet/error.h"
#include "orv/internet/nesting.h"
#include "protocol.h"

using nlohmann::json;
namespace signaling = orv::internet::signaling;

namespace {

constexpr std::int32_t epoch = 5;

// The host's route of the session the seeds describe (tests/fuzz/seeds/message_fuzz).
orv::internet::pilot::Route host_route() {
  orv::internet::pilot::Route route;
  route.role = orv::internet::Role::host;
  route.room_id = "room_0123456789-ABCDEFGHIJKLMNOPQRSTUVWXYZa";
  route.generation = 3;
  route.host_device_id = "11111111-1111-4111-8111-111111111111";
  route.player_device_id = "22222222-2222-4222-8222-222222222222";
  return route;
}

template <typename F>
void documented(F&& call) {
  try {
    call();
  } catch (const orv::internet::Error&) {
  } catch (const json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto route = host_route();
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!orv::internet::nested_within(text, signaling::max_depth + 1)) return 0;
  const json value = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
  if (value.is_discarded()) return 0;
  json converted;
  try {
    converted = signaling::from_sio(value, 0);
  } catch (const orv::internet::Error&) {
    return 0;
  }
  ORV_FUZZ_REQUIRE(converted == value);
  ORV_FUZZ_REQUIRE(signaling::from_sio(signaling::to_sio(converted), 0) == converted);
  std::string serialised;
  try {
    serialised = converted.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::type_error&) {
    return 0;  // invalid UTF-8: the client's serialisation fails the same way
  }
  if (serialised.size() > signaling::max_text_bytes) return 0;

  // As a pushed message.
  documented([&] {
    const auto message = signaling::check_message(converted, route, epoch);
    ORV_FUZZ_REQUIRE(message.type == "offer" || message.type == "candidate" || message.type == "cancel");
    ORV_FUZZ_REQUIRE(message.payload == converted.at("payload"));
    ORV_FUZZ_REQUIRE(signaling::signal_digest(message.type, message.payload) ==
                     signaling::signal_digest(message.type, converted.at("payload")));
    signaling::SeenMessages seen;
    const auto digest = signaling::signal_digest(message.type, message.payload);
    ORV_FUZZ_REQUIRE(seen.record(message.id, digest) == signaling::SeenMessages::Outcome::fresh);
    ORV_FUZZ_REQUIRE(seen.record(message.id, digest) == signaling::SeenMessages::Outcome::duplicate);
  });
  // As the response of each call.
  documented([&] {
    const json& answer = signaling::response_data(converted);
    documented([&] { signaling::check_joined(answer, route); });
    documented([&] { signaling::check_accepted(answer); });
    documented([&] {
      const json& messages = signaling::sync_messages(answer);
      ORV_FUZZ_REQUIRE(messages.size() <= signaling::max_sync_messages);
      for (const json& message : messages) documented([&] { signaling::check_message(message, route, epoch); });
    });
  });
  return 0;
}
