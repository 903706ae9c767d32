// The engine's library settings, through the library's own pacer with a
// clock that never moves: without the passing of time a strictly paced queue
// can send only what its budget held, so whatever leaves, leaves as a burst.
// A unit of 55 packets of 1,000 bytes at 8 Mbit/s (55 ms of the rate: at 60
// fps a unit over three times the mean size) must leave whole; of a unit of
// 200 (200 ms of the rate) no more than about 60 ms of the rate may leave,
// since the average rate still follows the pacing rate.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/task_queue/default_task_queue_factory.h"
#include "api/units/data_rate.h"
#include "media/library_trials.h"
#include "modules/pacing/task_queue_paced_sender.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "system_wrappers/include/clock.h"

namespace orv::internet::webrtc {
namespace {

using namespace std::chrono_literals;

// Counts what the pacer sends; called on the pacer's task queue.
class CountingSender : public ::webrtc::PacingController::PacketSender {
 public:
  void SendPacket(std::unique_ptr<::webrtc::RtpPacketToSend>, const ::webrtc::PacedPacketInfo&) override {
    sent_.fetch_add(1);
  }
  std::vector<std::unique_ptr<::webrtc::RtpPacketToSend>> FetchFec() override { return {}; }
  std::vector<std::unique_ptr<::webrtc::RtpPacketToSend>> GeneratePadding(::webrtc::DataSize) override { return {}; }
  int sent() const { return sent_.load(); }

 private:
  std::atomic<int> sent_{0};
};

std::vector<std::unique_ptr<::webrtc::RtpPacketToSend>> video_unit(int packets) {
  std::vector<std::unique_ptr<::webrtc::RtpPacketToSend>> unit;
  for (int i = 0; i < packets; ++i) {
    auto packet = std::make_unique<::webrtc::RtpPacketToSend>(nullptr, 1200);
    packet->SetSsrc(1234);
    packet->SetSequenceNumber(static_cast<std::uint16_t>(100 + i));
    packet->SetTimestamp(9000);
    packet->AllocatePayload(1000 - packet->headers_size());
    packet->set_packet_type(::webrtc::RtpPacketMediaType::kVideo);
    unit.push_back(std::move(packet));
  }
  return unit;
}

// How many packets of a unit of `packets` leave while the clock stands still:
// waits up to 2 s for `expected` of them, then 100 ms more for stragglers.
int sent_without_time(int packets, int expected) {
  ::webrtc::SimulatedClock clock(::webrtc::Timestamp::Seconds(1000));
  const auto trials = make_library_trials();
  const auto queues = ::webrtc::CreateDefaultTaskQueueFactory();
  CountingSender sender;
  int sent = 0;
  {
    ::webrtc::TaskQueuePacedSender pacer(&clock, &sender, *trials, queues.get(), ::webrtc::TimeDelta::Millis(5), 3);
    pacer.SetPacingRates(::webrtc::DataRate::KilobitsPerSec(8000), ::webrtc::DataRate::Zero());
    pacer.EnsureStarted();
    pacer.EnqueuePackets(video_unit(packets));
    const auto limit = std::chrono::steady_clock::now() + 2s;
    while (sender.sent() < expected && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    sent = sender.sent();
  }
  return sent;
}

TEST(LibraryTrials, PacerSendsAFrameSizedUnitAtOnce) {
  // 55 KB is 55 ms at 8 Mbit/s: strictly paced, it would leave a packet a
  // millisecond, and with no time passing only the first.
  EXPECT_EQ(sent_without_time(55, 55), 55);
}

TEST(LibraryTrials, PacerBurstStaysWithinTheRate) {
  // 200 KB is 200 ms at 8 Mbit/s: a burst of at least the 55 ms unit above
  // leaves, at most about 60 ms of the rate; the rest waits for time.
  const int sent = sent_without_time(200, 55);
  EXPECT_GE(sent, 55);
  EXPECT_LE(sent, 66);
}

}  // namespace
}  // namespace orv::internet::webrtc
