// An experiment on the WebRTC library alone: does video negotiated while the
// transport cannot be written (every packet of the link lost) start flowing
// once the link is back? Two plain library peers in two network namespaces
// joined by the link emulator connect with a data channel only; then, per
// round, either with the link clean (the control) or with it dropping every
// packet until the receiver's ICE state has left "connected", the receiver
// adds a receive-only video transceiver and offers, the sender (with a video
// track added beforehand) answers; the link is made clean again and the
// receiver counts the decoded pictures of the next seconds. Two more kinds
// of round offer once more as soon as ICE is up again: unchanged, and
// restarting ICE. The
// descriptions go straight from one peer to the other, so they never cross
// the link.
//
//   webrtc_unwritable_media_experiment [--rounds N]   (root: network namespaces)
//
// Prints one line per round: "KIND: N pictures in 8 s after the link came
// back", with the ICE states at the negotiation and at the end, the video RTP
// packets the sender sent, the pictures it encoded and the data channel's
// state. Not run by ctest.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/video_sink_interface.h"
#include "gst_codecs.h"
#include "library_gst_codecs.h"
#include "link_settings.h"
#include "media/base/adapted_video_track_source.h"
#include "raw_peer.h"
#include "rtc_base/time_utils.h"
#include "picture_source.h"
#include "split_network.h"
#include "test_pictures.h"

namespace orv::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int width = 640, height = 360, fps = 30;

// Counts decoded pictures (library render thread; read by the main thread).
class Counter : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override { ++count; }
  std::atomic<std::uint64_t> count{0};
};

const char* ice_name(webrtc::PeerConnectionInterface::IceConnectionState state) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  switch (state) {
    case S::kIceConnectionNew: return "new";
    case S::kIceConnectionChecking: return "checking";
    case S::kIceConnectionConnected: return "connected";
    case S::kIceConnectionCompleted: return "completed";
    case S::kIceConnectionFailed: return "failed";
    case S::kIceConnectionDisconnected: return "disconnected";
    case S::kIceConnectionClosed: return "closed";
    default: return "?";
  }
}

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

// The video RTP packets `peer` sent and the pictures it encoded
// (outbound-rtp), -1 without statistics.
class PacketsSent : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    long packets = 0, encoded = 0;
    for (const auto* stream : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
      if (stream->packets_sent.is_defined()) packets += static_cast<long>(*stream->packets_sent);
      if (stream->frames_encoded.is_defined()) encoded += static_cast<long>(*stream->frames_encoded);
    }
    result = packets;
    frames = encoded;
    done = true;
  }
  std::atomic<long> result{-1};
  std::atomic<long> frames{-1};  // encoded
  std::atomic<bool> done{false};
};

// "N video RTP packets sent, M pictures encoded".
std::string sent(RawPeer& peer) {
  auto callback = rtc::make_ref_counted<PacketsSent>();
  peer.connection().GetStats(callback.get());
  const auto end = Clock::now() + 2s;
  while (!callback->done && Clock::now() < end) std::this_thread::sleep_for(10ms);
  return std::to_string(callback->result) + " video RTP packets sent, " + std::to_string(callback->frames) +
         " pictures encoded";
}

// One round; the pictures decoded in the 8 s after the link came back, -1
// when the round could not be set up.
enum class Round {
  control,      // negotiated over a clean link
  unwritable,   // negotiated while every packet is lost, the link clean again 2 s later
  reoffered,    // the same, and once ICE is up again the receiver offers once more (nothing changed)
  restarted,    // the same, the new offer restarting ICE
};

const char* round_name(Round kind) {
  switch (kind) {
    case Round::control: return "control";
    case Round::unwritable: return "unwritable";
    case Round::reoffered: return "unwritable, offered again once connected";
    case Round::restarted: return "unwritable, ICE restarted once connected";
  }
  return "?";
}

long round(Round kind, std::string& state_at_negotiation) {
  const bool unwritable = kind != Round::control;
  SplitNetwork network(link::LinkSettings{});
  if (!network.ready()) {
    std::printf("no network: %s\n", network.problem().c_str());
    return -1;
  }
  std::unique_ptr<RawPeer> sender, receiver;
  network.in_host([&] { sender = std::make_unique<RawPeer>(RawPeerMedia{gst_h264_encoder_factory(), nullptr, nullptr}); });
  network.in_player([&] {
    receiver = std::make_unique<RawPeer>(
        RawPeerMedia{gst_h264_encoder_factory(), gst_h264_decoder_factory(width, height), nullptr});
  });
  sender->on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
    add_candidate(*receiver, mid, mline, text);
  };
  receiver->on_candidate = [&](const std::string& mid, int mline, const std::string& text) {
    add_candidate(*sender, mid, mline, text);
  };
  bool started = false;
  network.in_host([&] { started = sender->start(); });
  if (!started) return -1;
  network.in_player([&] { started = receiver->start(); });
  if (!started) return -1;

  // A data channel only, first.
  auto channel = receiver->connection().CreateDataChannelOrError("control", nullptr);
  if (!channel.ok()) return -1;
  auto offer = receiver->describe(true);
  if (offer.empty() || !sender->apply_remote(webrtc::SdpType::kOffer, offer)) return -1;
  auto answer = sender->describe(false);
  if (answer.empty() || !receiver->apply_remote(webrtc::SdpType::kAnswer, answer)) return -1;
  if (!wait_for([&] { return ice_up(*sender) && ice_up(*receiver); }, 15s)) {
    std::printf("not connected\n");
    return -1;
  }

  if (unwritable) {
    link::DirectionSettings cut;
    cut.loss = 1.0;
    network.link().set(link::LinkSettings::both(cut));
    if (!wait_for([&] { return !ice_up(*receiver) && !ice_up(*sender); }, 20s)) {
      std::printf("ICE stayed connected through a link losing everything\n");
      return -1;
    }
  }
  state_at_negotiation = std::string(ice_name(sender->connection().ice_connection_state())) + "/" +
                         ice_name(receiver->connection().ice_connection_state());

  const auto source = rtc::make_ref_counted<PictureSource>();
  auto track = sender->factory().CreateVideoTrack("video", source.get());
  auto added = sender->connection().AddTrack(track, {"stream"});
  if (!added.ok()) return -1;
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
  auto receiving = receiver->connection().AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
  if (!receiving.ok()) return -1;
  Counter counter;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> shown(
      static_cast<webrtc::VideoTrackInterface*>(receiving.value()->receiver()->track().get()));
  shown->AddOrUpdateSink(&counter, rtc::VideoSinkWants());
  offer = receiver->describe(true);
  if (offer.empty() || !sender->apply_remote(webrtc::SdpType::kOffer, offer)) return -1;
  answer = sender->describe(false);
  if (answer.empty() || !receiver->apply_remote(webrtc::SdpType::kAnswer, answer)) return -1;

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
  // With the link cut, two seconds of pictures that cannot go out.
  if (unwritable) {
    std::this_thread::sleep_for(2s);
    network.link().set(link::LinkSettings{});
  }
  if (kind == Round::reoffered || kind == Round::restarted) {
    if (!wait_for([&] { return ice_up(*sender) && ice_up(*receiver); }, 15s)) return -1;
    if (kind == Round::restarted) receiver->connection().RestartIce();
    offer = receiver->describe(true);
    if (offer.empty() || !sender->apply_remote(webrtc::SdpType::kOffer, offer)) return -1;
    answer = sender->describe(false);
    if (answer.empty() || !receiver->apply_remote(webrtc::SdpType::kAnswer, answer)) return -1;
  }
  const auto before = counter.count.load();
  std::this_thread::sleep_for(8s);
  const long pictures = static_cast<long>(counter.count.load() - before);
  state_at_negotiation += std::string("; at the end ") + ice_name(sender->connection().ice_connection_state()) + "/" +
                          ice_name(receiver->connection().ice_connection_state()) + "; " +
                          sent(*sender) + "; data channel " +
                          (channel.value()->state() == webrtc::DataChannelInterface::kOpen ? "open" : "not open");
  feeding = false;
  feed.join();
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
  return pictures;
}

}  // namespace
}  // namespace orv::test

int main(int argc, char** argv) {
  int rounds = 2;
  if (argc == 3 && std::string_view(argv[1]) == "--rounds") rounds = std::atoi(argv[2]);
  if (rounds < 1 || (argc != 1 && argc != 3)) {
    std::fprintf(stderr, "usage: webrtc_unwritable_media_experiment [--rounds N]\n");
    return 2;
  }
  orv::test::ensure_gstreamer();
  for (int i = 0; i < rounds; ++i) {
    for (const auto kind : {orv::test::Round::control, orv::test::Round::unwritable, orv::test::Round::reoffered,
                            orv::test::Round::restarted}) {
      std::string state;
      const long pictures = orv::test::round(kind, state);
      std::printf("%s: %ld pictures in 8 s after the link came back (ICE sender/receiver at negotiation %s)\n",
                  orv::test::round_name(kind), pictures, state.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
