// Video negotiated while the transport cannot be written starts once it can,
// with two plain library peers (the library's own behaviour, beneath the
// engine): a sender and a receiver in two network namespaces joined by the
// link emulator connect with a data channel only; then the receiver adds a
// receive-only video transceiver and offers, the sender (its video track
// added) answers, either over a clean link or while the link loses every
// packet and ICE has left "connected". The link is made clean again and the
// receiver must decode pictures within a bounded time. The descriptions go
// straight from one peer to the other, so they never cross the link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/video_sink_interface.h"
#include "gst_codecs.h"
#include "library_gst_codecs.h"
#include "link_settings.h"
#include "picture_source.h"
#include "raw_peer.h"
#include "rtc_base/time_utils.h"
#include "split_network.h"
#include "test_pictures.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int width = 320, height = 180, fps = 30;

// Counts the decoded pictures handed to the receiver's track (the library's
// render path; read by the test thread).
class Counter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override { ++count; }
  std::atomic<std::uint64_t> count{0};
};

bool ice_up(RawPeer& peer) {
  const auto state = peer.connection().ice_connection_state();
  return state == webrtc::PeerConnectionInterface::kIceConnectionConnected ||
         state == webrtc::PeerConnectionInterface::kIceConnectionCompleted;
}

template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The video RTP packets a peer sent (outbound-rtp), -1 without a report.
class SentPackets : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    long packets = 0;
    for (const auto* stream : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (stream->packets_sent.is_defined()) packets += static_cast<long>(*stream->packets_sent);
    }
    result = packets;
  }
  std::atomic<long> result{-1};
};

long sent_packets(RawPeer& peer) {
  auto callback = rtc::make_ref_counted<SentPackets>();
  peer.connection().GetStats(callback.get());
  wait_for([&] { return callback->result.load() >= 0; }, 2s);
  return callback->result.load();
}

// The receiver offers, the sender answers.
bool negotiate(RawPeer& receiver, RawPeer& sender) {
  const auto offer = receiver.describe(true);
  if (offer.empty() || !sender.apply_remote(webrtc::SdpType::kOffer, offer)) return false;
  const auto answer = sender.describe(false);
  return !answer.empty() && receiver.apply_remote(webrtc::SdpType::kAnswer, answer);
}

struct Case {
  const char* name;
  bool negotiated_unwritable;  // every packet lost while video is negotiated
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UnwritableMedia : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { ensure_gstreamer(); }
};

TEST_P(UnwritableMedia, VideoNegotiatedStartsOnceTheLinkCarries) {
  SplitNetwork network(link::LinkSettings{});
  ASSERT_TRUE(network.ready()) << network.problem();
  Counter counter;  // outlives the peers that may still render into it
  std::unique_ptr<RawPeer> sender, receiver;
  ASSERT_TRUE(network.in_host(
      [&] { sender = std::make_unique<RawPeer>(RawPeerMedia{gst_h264_encoder_factory(), nullptr, nullptr}); }));
  ASSERT_TRUE(network.in_player([&] {
    receiver = std::make_unique<RawPeer>(
        RawPeerMedia{gst_h264_encoder_factory(), gst_h264_decoder_factory(width, height), nullptr});
  }));
  sender->on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
    add_candidate(*receiver, mid, mline, text);
  };
  receiver->on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
    add_candidate(*sender, mid, mline, text);
  };
  bool started = false;
  ASSERT_TRUE(network.in_host([&] { started = sender->start(); }) && started);
  ASSERT_TRUE(network.in_player([&] { started = receiver->start(); }) && started);

  // A data channel only: the transport connects and its SRTP is set up.
  auto channel = receiver->connection().CreateDataChannelOrError("control", nullptr);
  ASSERT_TRUE(channel.ok());
  ASSERT_TRUE(negotiate(*receiver, *sender));
  ASSERT_TRUE(wait_for([&] { return ice_up(*sender) && ice_up(*receiver); }, 15s)) << "never connected";

  if (GetParam().negotiated_unwritable) {
    link::DirectionSettings lost;
    lost.loss = 1.0;
    network.link().set(link::LinkSettings::both(lost));
    ASSERT_TRUE(wait_for([&] { return !ice_up(*sender) && !ice_up(*receiver); }, 20s))
        << "ICE stayed connected through a link losing everything";
  }

  const auto source = rtc::make_ref_counted<PictureSource>();
  auto track = sender->factory().CreateVideoTrack("video", source.get());
  auto added = sender->connection().AddTrack(track, {"stream"});
  ASSERT_TRUE(added.ok());
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  auto receiving = receiver->connection().AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
  ASSERT_TRUE(receiving.ok());
  rtc::scoped_refptr<webrtc::VideoTrackInterface> shown(
      static_cast<webrtc::VideoTrackInterface*>(receiving.value()->receiver()->track().get()));
  shown->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
  ASSERT_TRUE(negotiate(*receiver, *sender));

  std::atomic<bool> feeding{true};
  std::thread feed([&] {
    PicturePool pool(width, height, 8);
    auto next = Clock::now();
    for (std::uint32_t number = 1; feeding.load(); ++number) {
      auto picture = pool.acquire();
      draw_numbered(*picture, number);
      source->submit(std::move(picture), rtc::TimeMicros());
      next += std::chrono::microseconds(1'000'000 / fps);
      std::this_thread::sleep_until(next);
    }
  });
  if (GetParam().negotiated_unwritable) {
    // A second of pictures that cannot go out, then the link carries again.
    std::this_thread::sleep_for(1s);
    network.link().set(link::LinkSettings{});
  }
  const bool reconnected = wait_for([&] { return ice_up(*sender) && ice_up(*receiver); }, 15s);
  // A second of video decoded, well within the bound.
  const bool shown_enough = reconnected && wait_for([&] { return counter.count.load() >= fps; }, 10s);
  const long packets = sent_packets(*sender);
  feeding = false;
  feed.join();

  EXPECT_TRUE(reconnected) << "ICE did not come back once the link carried again";
  EXPECT_TRUE(shown_enough) << counter.count.load() << " pictures decoded in 10 s after the link carried again; the "
                            << "sender sent " << packets << " video RTP packets";

  shown->RemoveSink(&counter);
  shown = nullptr;
  receiving = webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::RtpTransceiverInterface>>();
  added = webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::RtpSenderInterface>>();
  track = nullptr;
  channel = webrtc::RTCErrorOr<rtc::scoped_refptr<webrtc::DataChannelInterface>>();
  sender->connection().Close();
  receiver->connection().Close();
  sender.reset();
  receiver.reset();
}

INSTANTIATE_TEST_SUITE_P(Links, UnwritableMedia,
                         testing::Values(Case{"clean", false}, Case{"losing_everything", true}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv::test
