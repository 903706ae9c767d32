// The statistics cycle: one report request a second while ICE is connected,
// and the "ready", "route" and "stats" events condensed from each report.
#include <chrono>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "peer.h"
#include "sdp_text.h"
#include "stats_report.h"

namespace orv::internet::webrtc {
namespace {

constexpr std::chrono::seconds stats_interval{1};

// Handed to the library for one report request. The library calls it on the
// peer thread (its signaling thread); it only hands the report on, through a
// weak reference, and never lets an exception reach the library.
class StatsObserver : public ::webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsObserver(std::weak_ptr<Peer> peer) : peer_(std::move(peer)) {}

  void OnStatsDelivered(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) override {
    try {
      if (auto peer = peer_.lock()) peer->stats_delivered(report);
    } catch (...) {
      // A lost report: the next request waits for the one in flight to be cleared.
    }
  }

 private:
  const std::weak_ptr<Peer> peer_;
};

std::string mid_of(const rtc::scoped_refptr<::webrtc::RtpTransceiverInterface>& transceiver) {
  if (transceiver == nullptr) return {};
  return transceiver->mid().value_or("");
}

std::string fingerprint_of(const ::webrtc::SessionDescriptionInterface* description) {
  std::string sdp;
  if (description != nullptr) description->ToString(&sdp);
  return fingerprint(sdp);  // raises on a missing description
}

}  // namespace

void Peer::request_stats() {
  if (stats_in_flight_ || !ice_connected_.load() || connection_ == nullptr) return;
  const auto now = Clock::now();
  if (now < next_stats_) return;
  stats_in_flight_ = true;
  next_stats_ = now + stats_interval;
  connection_->GetStats(rtc::make_ref_counted<StatsObserver>(weak_from_this()).get());
}

void Peer::stats_delivered(rtc::scoped_refptr<const ::webrtc::RTCStatsReport> report) {
  if (post(0, [report = std::move(report)](Peer& peer) { peer.stats(report); })) return;
  // Refused (closed, or the queue is full): the report is dropped, and the
  // schedule is freed so that a later request can follow it.
  post_unbudgeted([](Peer& peer) { peer.stats_in_flight_ = false; }, std::chrono::milliseconds(0));
}

void Peer::stats(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) {
  stats_in_flight_ = false;
  if (closed_.load() || report == nullptr) return;
  const auto parsed = nlohmann::json::parse(report->ToJson(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !stats::usable(parsed)) return;
  const auto route = stats::discover_route(parsed);
  if (!route) return;
  announce_route(route->route);

  auto event = stats::stats_event(*route);
  const auto sampled_us = report->timestamp_us();
  if (config_.is_host()) {
    try {
      event["sender"] = stats::sender_object(parsed, route->transport_id, mid_of(video_transceiver_),
                                             encoder_bridge_->media().codec, sampled_us, encoder_bridge_->epoch());
    } catch (...) {
      // The event goes out without "sender".
    }
  } else {
    event["receiver"] = stats::receiver_object(parsed, route->transport_id, mid_of(video_transceiver_),
                                               mid_of(audio_transceiver_), decoder_bridge_->media().codec, sampled_us,
                                               decoder_bridge_->epoch(), route->pair);
  }
  // Each reading is copied out under the fence's mutex.
  const auto input = fence_->input_frame();
  const auto shown = fence_->presentation();
  if (input) {
    event["input_frame"] = {{"sequence", input->sequence},
                            {"observed_us", input->observed_us},
                            {"capture_us", input->capture_us},
                            {"rtp_timestamp", input->rtp_timestamp},
                            {"epoch", input->epoch}};
  }
  if (shown) {
    event["video_sink"] = {
        {"rtp_timestamp", shown->rtp_timestamp}, {"epoch", shown->epoch}, {"submitted_us", shown->presented_us}};
  }
  emit(event);
}

// "ready" once, when the bootstrap stream is open and ICE connected; then
// "route" on every change.
void Peer::announce_route(const std::string& route) {
  if (ready_announced_) {
    if (route == last_route_) return;
    last_route_ = route;
    emit({{"event", "route"}, {"route", route}});
    return;
  }
  const auto bootstrap = channels_.find(config_.attempt_id());
  if (bootstrap == channels_.end() || !bootstrap->second->open.load() || !ice_connected_.load()) return;
  auto local = fingerprint_of(connection_->local_description());
  auto remote = fingerprint_of(connection_->remote_description());
  ready_announced_ = true;
  last_route_ = route;
  emit({{"event", "ready"},
        {"route", route},
        {"local_dtls_sha256", std::move(local)},
        {"remote_dtls_sha256", std::move(remote)}});
}

}  // namespace orv::internet::webrtc
