// The video "outbound-rtp" statistics carry the send stream's encoder-stage
// frame counters, and frame transformers see the capture time of the frames
// they pass on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/frame_transformer_interface.h"
#include "test_peers.h"

namespace orv::webrtc_library_test {
namespace {

constexpr std::array<const char*, 7> counter_names = {
    "orvFramesInput",
    "orvFramesDroppedByCapturer",
    "orvFramesDroppedByBadTimestamp",
    "orvFramesDroppedByEncoderQueue",
    "orvFramesDroppedByRateLimiter",
    "orvFramesDroppedByCongestionWindow",
    "orvFramesDroppedByEncoder",
};

using Counters = std::map<std::string, uint64_t>;

// The report as the engine reads it: the library's JSON, parsed. Answers the
// single video outbound-rtp object, or null when there is not exactly one.
nlohmann::json video_outbound(LoopbackPeer& peer) {
  auto report = nlohmann::json::parse(peer.stats()->ToJson());
  nlohmann::json found;
  int matches = 0;
  for (const auto& object : report) {
    if (object.value("type", "") == "outbound-rtp" && object.value("kind", "") == "video") {
      found = object;
      ++matches;
    }
  }
  return matches == 1 ? found : nlohmann::json();
}

// The seven counters, when every one is present as an unsigned integer that
// fits 32 bits.
std::optional<Counters> frame_counters(const nlohmann::json& outbound) {
  if (!outbound.is_object()) return std::nullopt;
  Counters counters;
  for (const char* name : counter_names) {
    auto it = outbound.find(name);
    if (it == outbound.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xffffffffu) return std::nullopt;
    counters[name] = it->get<uint64_t>();
  }
  return counters;
}

std::optional<Counters> sender_counters(TestPeers& peers) { return frame_counters(video_outbound(*peers.sender)); }

class FrameCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(negotiate(*peers.sender, *peers.receiver).ok());
    ASSERT_TRUE(peers.sender->wait_until([&] { return peers.sender->connected(); }));
    ASSERT_TRUE(peers.push_until([&] { return peers.receiver->frames_rendered() >= 5; }));
  }

  TestPeers peers{nullptr, nullptr};
};

TEST_F(FrameCounters, AllSevenAreOnVideoOutboundAndInputGrows) {
  auto first = sender_counters(peers);
  ASSERT_TRUE(first.has_value()) << video_outbound(*peers.sender).dump();
  EXPECT_GT(first->at("orvFramesInput"), 0u);

  int rendered = peers.receiver->frames_rendered();
  ASSERT_TRUE(peers.push_until([&] { return peers.receiver->frames_rendered() >= rendered + 5; }));
  auto second = sender_counters(peers);
  ASSERT_TRUE(second.has_value());
  EXPECT_GT(second->at("orvFramesInput"), first->at("orvFramesInput"));
  for (const char* name : counter_names) EXPECT_GE(second->at(name), first->at(name)) << name;
}

TEST_F(FrameCounters, EveryPushedFrameIsInputAndARepeatedCaptureTimeIsABadTimestamp) {
  // Every frame so far had a later capture time than the one before it.
  uint64_t pushed = peers.pushed_us.size();
  std::optional<Counters> counters;
  ASSERT_TRUE(peers.sender->wait_until([&] {
    counters = sender_counters(peers);
    return counters && counters->at("orvFramesInput") == pushed;
  })) << (counters ? counters->at("orvFramesInput") : 0) << " of " << pushed;
  EXPECT_EQ(counters->at("orvFramesDroppedByBadTimestamp"), 0u);

  peers.push_repeated();
  ASSERT_TRUE(peers.sender->wait_until([&] {
    counters = sender_counters(peers);
    return counters && counters->at("orvFramesDroppedByBadTimestamp") == 1;
  }));
  EXPECT_EQ(counters->at("orvFramesInput"), pushed);
}

TEST_F(FrameCounters, AFrameTheEncoderReportsDroppedIsCountedOnce) {
  peers.codecs->drop_next = true;
  // Wait until two frames came out of the encoder after the dropped one: by
  // then the library has looked for frames that went in and never came out.
  std::optional<Counters> counters;
  ASSERT_TRUE(peers.push_until([&] {
    int before = peers.codecs->encoded_before_drop.load();
    if (before < 0) return false;
    auto outbound = video_outbound(*peers.sender);
    counters = frame_counters(outbound);
    return counters && outbound.value("framesEncoded", 0) >= before + 2;
  }));
  EXPECT_EQ(counters->at("orvFramesDroppedByEncoder"), 1u);
}

// Frames the encoder answers "uninitialised" never come out either, but the
// encoder reported no drop: the library's own inference does not count them
// as dropped by the encoder. A drop reported after them still counts once.
TEST_F(FrameCounters, FramesTheEncoderRefusesAreNotCountedAsItsDrops) {
  peers.codecs->refuse_next = 3;
  std::optional<Counters> counters;
  ASSERT_TRUE(peers.push_until([&] {
    int before = peers.codecs->encoded_before_refusals.load();
    if (before < 0) return false;
    auto outbound = video_outbound(*peers.sender);
    counters = frame_counters(outbound);
    return counters && outbound.value("framesEncoded", 0) >= before + 2;
  }));
  EXPECT_EQ(counters->at("orvFramesDroppedByEncoder"), 0u) << "refused frames counted as drops";

  peers.codecs->drop_next = true;
  ASSERT_TRUE(peers.push_until([&] {
    int before = peers.codecs->encoded_before_drop.load();
    if (before < 0) return false;
    auto outbound = video_outbound(*peers.sender);
    counters = frame_counters(outbound);
    return counters && outbound.value("framesEncoded", 0) >= before + 2;
  }));
  EXPECT_EQ(counters->at("orvFramesDroppedByEncoder"), 1u);
}

// Passes every frame on unchanged and records the capture times it saw.
class CaptureTimeRecorder : public webrtc::FrameTransformerInterface {
 public:
  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback;
    {
      std::lock_guard lock(mutex_);
      auto capture = frame->CaptureTime();
      seen_.push_back(capture ? std::optional<int64_t>(capture->ms()) : std::nullopt);
      auto it = sinks_.find(frame->GetSsrc());
      callback = it != sinks_.end() ? it->second : callback_;
    }
    if (callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_[ssrc] = std::move(callback);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mutex_);
    sinks_.erase(ssrc);
  }
  std::vector<std::optional<int64_t>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::TransformedFrameCallback> callback_;                     // guarded by mutex_
  std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;  // guarded by mutex_
  std::vector<std::optional<int64_t>> seen_;                                         // guarded by mutex_
};

TEST(FrameTransformerCaptureTime, VideoFramesCarryTheCaptureTimeOfTheirSourceFrame) {
  TestPeers peers(nullptr, nullptr);
  auto recorder = rtc::make_ref_counted<CaptureTimeRecorder>();
  peers.video->SetEncoderToPacketizerFrameTransformer(recorder);
  ASSERT_TRUE(negotiate(*peers.sender, *peers.receiver).ok());
  ASSERT_TRUE(peers.sender->wait_until([&] { return peers.sender->connected(); }));
  ASSERT_TRUE(peers.push_until([&] { return peers.receiver->frames_rendered() >= 5; }));

  auto seen = recorder->seen();
  ASSERT_FALSE(seen.empty());
  for (const auto& capture_ms : seen) {
    ASSERT_TRUE(capture_ms.has_value());
    bool pushed = std::any_of(peers.pushed_us.begin(), peers.pushed_us.end(),
                              [&](int64_t us) { return us / 1000 == *capture_ms; });
    EXPECT_TRUE(pushed) << *capture_ms << " ms is not the capture time of a pushed frame";
  }
}

}  // namespace
}  // namespace orv::webrtc_library_test
