// A receiver reports the video it receives to the sender's bandwidth
// estimator through transport-wide congestion-control feedback, whether or
// not it could encode the codec itself (a receive-only application has no
// send codec at all).
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "test_peers.h"
#include "transport_feedback_log.h"

namespace orv::webrtc_library_test {
namespace {

struct Receiver {
  const char* name;
  bool encodes;
};

void PrintTo(const Receiver& receiver, std::ostream* out) { *out << receiver.name; }

class ReceiveOnlyFeedback : public testing::TestWithParam<Receiver> {};

std::uint64_t sent(const FeedbackSnapshot& log) {
  std::uint64_t total = 0;
  for (const auto& [ssrc, stream] : log.streams) total += stream.sent;
  return total;
}

std::uint64_t reported(const FeedbackSnapshot& log) {
  std::uint64_t total = 0;
  for (const auto& [ssrc, stream] : log.streams) total += stream.reported_received;
  return total;
}

TEST_P(ReceiveOnlyFeedback, EveryVideoPacketSentIsReportedReceived) {
  auto log = std::make_shared<FeedbackLog>();
  TestPeers peers(feedback_logging_transports(log), nullptr, GetParam().encodes);
  ASSERT_TRUE(negotiate(*peers.sender, *peers.receiver).ok());
  std::string offer;
  peers.sender->connection().local_description()->ToString(&offer);
  const int id = transport_sequence_extension_id(offer);
  ASSERT_NE(id, 0) << "the sender offers no transport-wide sequence numbers";
  log->set_extension_id(id);
  ASSERT_TRUE(peers.sender->wait_until([&] { return peers.sender->connected(); }));

  // Three seconds of video (the sender carries nothing else over RTP), then
  // one more, in which the feedback for the first three arrives.
  ASSERT_TRUE(peers.push_until([&] { return peers.pushed_us.size() >= 75; }));
  const auto before = log->snapshot();
  ASSERT_TRUE(peers.push_until([&] { return peers.pushed_us.size() >= 100; }));
  const auto after = log->snapshot();

  ASSERT_GE(sent(before), 75u) << "the video did not go out";
  EXPECT_GE(peers.receiver->frames_rendered(), 50);
  EXPECT_GE(after.feedback_packets, 10u);
  // Loopback loses nothing: everything sent in the first three seconds is
  // reported received within the fourth.
  EXPECT_GE(reported(after), sent(before))
      << after.feedback_packets << " feedback packets reported " << reported(after) << " of " << sent(before)
      << " video packets received (" << after.reported_not_received << " as missing)";
}

INSTANTIATE_TEST_SUITE_P(Receivers, ReceiveOnlyFeedback,
                         testing::Values(Receiver{"ThatAlsoEncodesTheCodec", true}, Receiver{"ThatOnlyDecodes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::webrtc_library_test
