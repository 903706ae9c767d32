// The C interface of the shared library as the host application sees it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "grant.h"
#include "orv/signaling.h"
#include "small_stack.h"

namespace orv::test {
namespace {

// Configurations and signals must agree on this number. Zero is refused at create, and `epoch + 1`
// serves as the mismatching value.
constexpr int epoch = 5;

// The library reports into this object through the `user` pointer, possibly from its own thread,
// so `mutex` guards `events` and the recorder has to outlive the connection.
struct Recorder {
  static void on_event(void* user, const char* text, size_t len) {
    auto* self = static_cast<Recorder*>(user);
    std::lock_guard lock(self->mutex);
    // The text must be terminated right after its `len` bytes, so that a host may also read it as
    // a C string.
    EXPECT_EQ(text[len], '\0');
    self->events.push_back(json::parse(std::string(text, len)));
    self->changed.notify_all();
  }
  bool wait_closed() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] {
      // Only the last event is looked at: "closed" has to be the end of the sequence. False means
      // that 20 seconds passed without it.
      return !events.empty() && events.back().at("event") == "closed";
    });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> events;
};

// The text dies when this returns, so every test through here also relies on the library not
// keeping the pointer.
void* create(const json& config, Recorder& recorder) {
  const std::string text = config.dump();
  return orv_signaling_create(text.data(), static_cast<uint32_t>(text.size()), {&Recorder::on_event}, &recorder);
}

int send(void* handle, const json& signal) {
  const std::string text = signal.dump();
  return orv_signaling_send(handle, text.data(), static_cast<uint32_t>(text.size()));
}

TEST(SignalingApi, Versions) {
  EXPECT_EQ(orv_signaling_abi(), 2);
  EXPECT_EQ(orv_signaling_contract_revision(), 10);
}

TEST(SignalingApi, CreateRefusals) {
  const Session s;
  // Each case spoils one member in a copy of this configuration, so a refusal can be put down to
  // that member.
  const json good = config(s, Role::host, ORV_SIGNALING_URL, epoch);
  struct Case {
    const char* name;
    std::function<void(json&)> spoil;
  };
  // Some values sit just past a limit: 120,000 ms is accepted in the connection tests, so 120001
  // is the first one too long. The last case keeps the host role but carries a grant issued for
  // the player's endpoint.
  const Case cases[] = {
      {"role other text", [](json& c) { c["role"] = "Host"; }},
      {"role missing", [](json& c) { c.erase("role"); }},
      {"remaining 0", [](json& c) { c["remaining_ms"] = 0; }},
      {"remaining 120001", [](json& c) { c["remaining_ms"] = 120001; }},
      {"transport epoch 0", [](json& c) { c["transport_epoch"] = 0; }},
      {"fingerprint too long", [](json& c) { c["self"]["fingerprint"] = std::string(65, 'a'); }},
      {"engine too long", [](json& c) { c["response"]["native_session"]["transport_engine"] = std::string(33, 'e'); }},
      {"grant for another service", [](json& c) { c["response"]["socket_url"] = "https://elsewhere.example"; }},
      {"grant for the other side", [&](json& c) { c["response"]["grant"]["endpointId"] = s.player_id; }},
  };
  for (const auto& c : cases) {
    json spoiled = good;
    c.spoil(spoiled);
    Recorder recorder;
    EXPECT_EQ(create(spoiled, recorder), nullptr) << c.name;
  }
  Recorder recorder;
  const std::string text = good.dump();
  // The three calls each break one argument: a null text with a length, a valid text with length
  // 0, and a missing callback.
  EXPECT_EQ(orv_signaling_create(nullptr, 10, {&Recorder::on_event}, &recorder), nullptr);
  EXPECT_EQ(orv_signaling_create(text.data(), 0, {&Recorder::on_event}, &recorder), nullptr);
  EXPECT_EQ(orv_signaling_create(text.data(), static_cast<uint32_t>(text.size()), {nullptr}, &recorder), nullptr);
  // Comments are not part of JSON; this catches a parser that was told to skip them.
  const std::string comment = "/* c */" + text;
  EXPECT_EQ(orv_signaling_create(comment.data(), static_cast<uint32_t>(comment.size()), {&Recorder::on_event},
                                 &recorder), nullptr);
  // 32,769 bytes: refused before parsing, even though the text is valid JSON.
  std::string padded = text;
  padded.append(32'769 - padded.size(), ' ');
  EXPECT_EQ(orv_signaling_create(padded.data(), static_cast<uint32_t>(padded.size()), {&Recorder::on_event},
                                 &recorder), nullptr);
  // A refused create reports through its null result alone, without an event.
  EXPECT_TRUE(recorder.events.empty());
}

// A valid connection to the built-in service: the sends are checked at once;
// the connection then ends (the service is not reachable from the tests, or
// the send before joining fails it) and refuses further sends.
TEST(SignalingApi, SendChecksAndTheEndOfTheConnection) {
  const Session s;
  Recorder recorder;
  void* host = create(config(s, Role::host, ORV_SIGNALING_URL, epoch), recorder);
  ASSERT_NE(host, nullptr);
  // One byte more than the 65,536 that the nesting test below uses as its largest text.
  const std::string big = std::string(65'537, ' ');
  EXPECT_EQ(orv_signaling_send(host, big.data(), static_cast<uint32_t>(big.size())), -1);
  EXPECT_EQ(orv_signaling_send(host, nullptr, 5), -1);
  EXPECT_EQ(orv_signaling_send(nullptr, "{}", 2), -1);
  EXPECT_EQ(send(host, offer_signal(epoch)), -1);       // only the player offers
  EXPECT_EQ(send(host, candidate_signal(epoch + 1)), -1);  // another transport epoch
  // 1 means accepted for sending, not delivered; the outcome arrives later as an event.
  EXPECT_EQ(send(host, candidate_signal(epoch)), 1);
  // Without this wait the next send could still be accepted, because the connection ends on its
  // own time.
  ASSERT_TRUE(recorder.wait_closed());
  EXPECT_EQ(send(host, candidate_signal(epoch)), -1);
  orv_signaling_destroy(host);
  // Read without the lock, which is possible because the connection has been destroyed. The
  // refused sends must not have produced events.
  EXPECT_EQ(recorder.events.size(), 1u);

  void* player = create(config(s, Role::player, ORV_SIGNALING_URL, epoch), recorder);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(send(player, answer_signal(epoch)), -1);  // only the host answers
  EXPECT_EQ(send(player, offer_signal(epoch)), 1);
  // Cancel makes later sends fail at once but does not release the handle, so destroy still
  // follows.
  orv_signaling_cancel(player);
  EXPECT_EQ(send(player, candidate_signal(epoch)), -1);
  orv_signaling_destroy(player);
  orv_signaling_cancel(nullptr);
  orv_signaling_destroy(nullptr);
}

// `config` as text with the member that `place` sets to the string "DEEP"
// replaced by arrays nested as deep as `limit` bytes allow.
std::string deepest(json config, std::size_t limit, const std::function<void(json&)>& place) {
  // `place` must store exactly "DEEP" somewhere, or the replacement below has no position to work
  // on.
  place(config);
  std::string text = config.dump();
  const auto at = text.find("\"DEEP\"");
  // The marker with its quotes takes 6 bytes and the inner "1" takes one; each level costs two
  // brackets. With a limit of 20 and the 12-byte text {"a":"DEEP"}, depth is (20 - 6 - 1) / 2 = 6,
  // and the result has 6 + 13 = 19 bytes.
  const std::size_t depth = (limit - (text.size() - 6) - 1) / 2;
  return text.replace(at, 6, std::string(depth, '[') + "1" + std::string(depth, ']'));
}

// A host thread with a 512 KiB stack: a text nested thousands deep is refused
// before anything walks it, instead of overflowing the stack.
TEST(SignalingApi, DeeplyNestedTextsAreRefusedOnASmallStack) {
  constexpr std::size_t stack = 512 * 1024;
  const Session s;
  const auto now = std::chrono::system_clock::now();
  const json setup = config(s, Role::host, ORV_SIGNALING_URL, epoch);
  json active = setup;
  active["response"] = activate(active["response"], binding(s, now));
  // The two accepted texts show that 512 KiB is enough for ordinary input, so a refusal of the
  // others comes from their nesting. Those stay within 32,768 bytes, which rules out the size
  // check as the cause.
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"valid setup grant", setup.dump(), true},
      {"valid active binding", active.dump(), true},
      {"grant member nested to the size limit",
       deepest(setup, 32'768, [](json& c) { c["response"]["grant"]["extra"] = "DEEP"; }), false},
      {"binding member nested to the size limit",
       deepest(active, 32'768, [](json& c) { c["response"]["native_session"]["binding"]["media"] = "DEEP"; }), false},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.text.size(), 32'768u) << c.name;
    Recorder recorder;
    void* handle = nullptr;
    // Only the library call runs on the small stack; the handle comes back through the captured
    // local.
    on_small_stack(stack, [&] {
      handle = orv_signaling_create(c.text.data(), static_cast<uint32_t>(c.text.size()), {&Recorder::on_event},
                                    &recorder);
    });
    EXPECT_EQ(handle != nullptr, c.accepted) << c.name << " (" << c.text.size() << " bytes)";
    // Refused cases pass null here, which destroy accepts.
    orv_signaling_destroy(handle);
  }

  Recorder recorder;
  void* host = create(setup, recorder);
  ASSERT_NE(host, nullptr);
  json signal = cancel_signal(epoch);
  // The same check for send, whose larger limit allows about twice the depth. The connection
  // itself is made on the normal stack.
  const std::string deep = deepest(signal, 65'536, [](json& c) { c["extra"] = "DEEP"; });
  ASSERT_LE(deep.size(), 65'536u);
  int sent = 0;
  on_small_stack(stack, [&] { sent = orv_signaling_send(host, deep.data(), static_cast<uint32_t>(deep.size())); });
  EXPECT_EQ(sent, -1);
  orv_signaling_destroy(host);
}

}  // namespace
}  // namespace orv::test
