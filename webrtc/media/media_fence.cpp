/*
 * Decides for each encoded frame and RTP packet whether it may pass in the current epoch. begin()
 * shuts the gate and resume() sets the earliest capture time; frame() then collects one video and
 * one audio candidate, reports them as the boundary and keeps refusing until acknowledge() opens
 * the gate. From then on frame() records what it admits, and packet() lets outbound packets
 * through by looking up those records. Inbound packets are judged against the start timestamps
 * stored by receive_boundary(). Both directions depend on the codec tables, which must be filled
 * first.
 */
#include "media/media_fence.h"

#include <charconv>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "rtc_base/time_utils.h"

namespace orv::internet::webrtc {
namespace {

constexpr std::size_t rtp_header_size = 12;

// Division rounding toward negative infinity.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t quotient = value / divisor;
  // C++ division truncates toward zero, so a negative value with a remainder needs one less: -1 /
  // 1000 gives 0 and becomes -1. The divisor must be positive.
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

std::uint64_t record_key(std::uint8_t payload, std::uint32_t rtp) {
  // The payload type sits above the 32 timestamp bits, so audio and video frames with equal
  // timestamps get different keys.
  return (static_cast<std::uint64_t>(payload) << 32) | rtp;
}

// A payload type as negotiated: 0..127, else none.
std::optional<std::uint8_t> payload_type(int value) {
  if (value < 0 || value > 127) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// The "apt" parameter of an rtx codec: a decimal payload type.
std::optional<std::uint8_t> repaired_payload(const ::webrtc::RtpCodecParameters& codec) {
  const auto found = codec.parameters.find("apt");
  if (found == codec.parameters.end()) return std::nullopt;
  const std::string& text = found->second;
  int value = -1;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The whole text must be a number: "96" is accepted, while "96x" and an empty value are refused.
  if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
  return payload_type(value);
}

bool is_video_codec(const std::string& name) {
  return absl::EqualsIgnoreCase(name, "H264") || absl::EqualsIgnoreCase(name, "H265") ||
         absl::EqualsIgnoreCase(name, "AV1");
}

}  // namespace

MediaFence::MediaFence(Clock now_us)
    : now_us_(now_us ? std::move(now_us) : Clock([] { return rtc::TimeMicros(); })) {}

void MediaFence::set_permission(std::function<bool()> permission) { permission_ = std::move(permission); }

void MediaFence::set_boundary_callback(std::function<void(const Boundary&)> callback) {
  on_boundary_ = std::move(callback);
}

void MediaFence::set_key_frame_request(std::function<void()> request) { request_key_frame_ = std::move(request); }

// With no predicate installed the answer is no, so nothing is sent or noted.
bool MediaFence::permitted() const { return permission_ && permission_(); }

void MediaFence::begin(std::uint32_t epoch) {
  std::lock_guard lock(mutex_);
  // The epoch changes under the same lock as the reset, so no thread can see the new number with
  // the old gate or records.
  epoch_ = epoch;
  clear_epoch_state();
}

void MediaFence::clear_epoch_state() {
  gate_open_ = false;
  video_key_seen_ = false;
  video_candidate_.reset();
  audio_candidate_.reset();
  reported_.reset();
  accepted_.reset();
  accepted_us_ = 0;
  windows_.clear();
  records_.clear();
  record_front_ = 0;
  correlation_front_ = 0;
  correlation_count_ = 0;
  input_frame_.reset();
  presentation_.reset();
  // No finite capture time reaches this value, so every frame is refused until resume() is called;
  // resume() must therefore follow begin().
  resume_ms_ = never;
}

void MediaFence::resume() {
  std::lock_guard lock(mutex_);
  // Rounds up to whole milliseconds, while frame() rounds capture times to the nearest. Resuming
  // at 1000001 µs gives 1001 ms: a frame captured at 1000400 µs counts as 1000 and is refused, one
  // at 1000500 µs counts as 1001 and passes.
  resume_ms_ = floor_div(now_us_() + 999, 1000);
}

bool MediaFence::acknowledge(const Boundary& boundary) {
  std::lock_guard lock(mutex_);
  if (!reported_ || *reported_ != boundary) return false;
  gate_open_ = true;
  return true;
}

void MediaFence::clear_codecs() {
  std::lock_guard lock(mutex_);
  primary_.fill(std::nullopt);
  kind_.fill(std::nullopt);
}

void MediaFence::codecs(const std::vector<::webrtc::RtpCodecParameters>& list, bool video) {
  std::lock_guard lock(mutex_);
  // Entries add to the tables; only clear_codecs() removes old ones.
  for (const auto& codec : list) {
    const auto pt = payload_type(codec.payload_type);
    if (!pt) continue;
    if (video ? is_video_codec(codec.name) : absl::EqualsIgnoreCase(codec.name, "opus")) {
      primary_[*pt] = *pt;
      kind_[*pt] = video;
    }
  }
  if (!video) return;
  // Needs a second pass because an rtx entry may be listed before the codec it repairs, whose kind
  // must already be known.
  for (const auto& codec : list) {
    const auto pt = payload_type(codec.payload_type);
    if (!pt || !absl::EqualsIgnoreCase(codec.name, "rtx")) continue;
    const auto apt = repaired_payload(codec);
    // With rtx 97 repairing 96, packets of type 97 are judged as 96. No kind is set for 97 here,
    // since only media codecs carry one.
    if (apt && kind_[*apt] == std::optional<bool>(true)) primary_[*pt] = *apt;
  }
}

// The permission (which may ask the host) is tested before the lock is taken,
// never under it; a media pause in between shuts the gate under the lock, so
// such a frame is dropped all the same.
bool MediaFence::frame(const ::webrtc::TransformableFrameInterface& frame, bool video) {
  if (!permitted()) return false;
  // This library gives every frame a plain RTP timestamp.
  const std::uint32_t rtp = frame.GetTimestamp();
  const auto capture = frame.CaptureTime();
  // Without a capture time the frame cannot be compared with the resume time.
  if (!capture || !capture->IsFinite()) return false;
  bool key = false;
  if (video) {
    const auto* video_frame = dynamic_cast<const ::webrtc::TransformableVideoFrameInterface*>(&frame);
    key = video_frame != nullptr && video_frame->IsKeyFrame();
  }
  const std::int64_t capture_us = capture->us();

  Boundary report;
  bool key_frame_needed = false;  // this epoch still waits for its first key frame
  // Call it only after unlocking: the request is outside code, and if it came back into the fence
  // it would deadlock on the non-recursive mutex.
  const auto refuse = [&] {
    if (key_frame_needed && request_key_frame_) request_key_frame_();
    return false;
  };
  {
    std::unique_lock lock(mutex_);
    const std::uint8_t pt = frame.GetPayloadType();
    // Set before the resume test, so that a key frame captured too early still leads to a request
    // for another one.
    key_frame_needed = video && !gate_open_ && !video_candidate_;
    if (floor_div(capture_us + 500, 1000) < resume_ms_) {
      lock.unlock();
      return refuse();
    }
    if (pt > 127 || kind_[pt] != std::optional<bool>(video)) return false;

    if (gate_open_) {
      if (video) {
        // The key frame that marked the boundary was not sent, so the receiver has nothing to
        // decode delta frames from. Sending starts with a fresh key frame, requested here until it
        // comes.
        if (!video_key_seen_ && !key) {
          key_frame_needed = true;
          lock.unlock();
          return refuse();
        }
        if (key) video_key_seen_ = true;
      }
      // Must happen before the frame is let go, as packet() refuses outbound packets whose
      // timestamp has no record.
      record(pt, rtp);
      if (video) match_input(capture_us, rtp);
      return true;
    }

    if (video && key && !video_candidate_) video_candidate_ = Candidate{pt, rtp};
    // Worked out again, since this very frame may just have become the candidate.
    key_frame_needed = video && !video_candidate_;
    if (!video && !audio_candidate_) audio_candidate_ = Candidate{pt, rtp};
    // Either kind may come first, and later frames do not replace a candidate. Once reported, the
    // boundary stays fixed for the epoch, and frames are refused without a new report until it is
    // acknowledged.
    if (!video_candidate_ || !audio_candidate_ || reported_) {
      lock.unlock();
      return refuse();
    }
    report = Boundary{epoch_, video_candidate_->payload, video_candidate_->timestamp, audio_candidate_->payload,
                      audio_candidate_->timestamp};
    reported_ = report;
  }
  // The frames that reveal the boundary are not sent either.
  if (on_boundary_) on_boundary_(report);
  return false;
}

void MediaFence::record(std::uint8_t payload, std::uint32_t rtp) {
  const std::uint64_t key = record_key(payload, rtp);
  const auto existing = records_.find(key);
  if (existing != records_.end()) {
    // The key already has its place in the ring; adding it again would make the ring and the map
    // disagree.
    existing->second = epoch_;
    return;
  }
  if (records_.size() >= max_records) {
    // Reuse the oldest record's node: no allocation once the table is full.
    auto node = records_.extract(record_order_[record_front_]);
    // With 4096 records and the front at 0, extraction leaves 4095 and the front moves to 1, so
    // the new key goes to slot (1 + 4095) % 4096 = 0, the one just freed.
    record_front_ = (record_front_ + 1) % max_records;
    if (!node.empty()) {
      node.key() = key;
      node.mapped() = epoch_;
      record_order_[(record_front_ + records_.size()) % max_records] = key;
      records_.insert(std::move(node));
      return;
    }
  }
  // Uses the size before the insertion, which is the offset of the first free slot.
  record_order_[(record_front_ + records_.size()) % max_records] = key;
  records_.emplace(key, epoch_);
}

void MediaFence::match_input(std::int64_t capture_us, std::uint32_t rtp) {
  // Searches from the newest input back to the last one observed by the capture time: with inputs
  // at 100 and 200 µs, a frame captured at 150 takes the first. Without a match the previous
  // reading stays.
  for (std::size_t i = correlation_count_; i > 0; --i) {
    const Correlation& correlation = correlations_[(correlation_front_ + i - 1) % max_correlations];
    if (correlation.epoch != epoch_) continue;
    if (correlation.observed_us <= capture_us) {
      input_frame_ = InputFrame{correlation.sequence, correlation.observed_us, capture_us, rtp, epoch_};
      return;
    }
  }
}

bool MediaFence::packet(const std::uint8_t* data, std::size_t size, bool outbound) {
  if (data == nullptr || size < rtp_header_size) return false;
  if ((data[0] & 0xC0) != 0x80) return false;
  // The low four bits count the 4-byte contributing sources after the fixed header: a first byte
  // of 0x82 needs at least 20 bytes.
  if (size < rtp_header_size + 4 * static_cast<std::size_t>(data[0] & 0x0F)) return false;
  // Drops the marker bit, which also keeps the index within the 128-entry tables.
  const std::uint8_t pt = data[1] & 0x7F;
  const std::uint32_t rtp = (static_cast<std::uint32_t>(data[4]) << 24) | (static_cast<std::uint32_t>(data[5]) << 16) |
                            (static_cast<std::uint32_t>(data[6]) << 8) | static_cast<std::uint32_t>(data[7]);

  std::lock_guard lock(mutex_);
  const auto primary = primary_[pt];
  if (!primary) return false;
  if (!outbound) return admit_inbound(*primary, rtp);
  if (!gate_open_) return false;
  // A retransmission carries the timestamp of the original packet, so looking it up under the
  // primary payload type finds the original frame's record.
  const auto found = records_.find(record_key(*primary, rtp));
  return found != records_.end() && found->second == epoch_;
}

bool MediaFence::admit_inbound(std::uint8_t primary, std::uint32_t rtp) const {
  if (!accepted_ || !kind_[primary]) return false;
  const std::uint32_t expected = *kind_[primary] ? accepted_->video_payload : accepted_->audio_payload;
  if (primary != expected) return false;
  const auto window = windows_.find(primary);
  if (window == windows_.end()) return false;

  const std::int64_t elapsed_ms = (now_us_() - accepted_us_) / 1000;  // truncated toward zero
  const std::int64_t rate = window->second.clock_rate;
  // Refuses when the clock has gone back a millisecond or more, and keeps the multiplication below
  // from overflowing.
  if (elapsed_ms <= -1 || rate == 0 || elapsed_ms > std::numeric_limits<std::int64_t>::max() / rate) return false;
  const std::int64_t ticks = elapsed_ms * rate / 1000;
  // Judged around where the stream is expected to be now, so that a timestamp
  // that wrapped past 2^32 still counts as after the boundary.
  const auto around = static_cast<std::int32_t>(rtp - window->second.start - static_cast<std::uint32_t>(ticks));
  // Adding the ticks back gives the distance from the boundary. With start 4294967000 and 90000
  // ticks elapsed, timestamp 89704 gives 0 + 90000 and passes, while 4294966999 gives -90001 +
  // 90000 = -1 and is refused.
  return static_cast<std::int64_t>(around) + ticks >= 0;
}

bool MediaFence::receive_boundary(const Boundary& boundary) {
  std::lock_guard lock(mutex_);
  if (boundary.epoch != epoch_) return false;
  // The range test comes first because the announced value is 32 bits wide and indexes a 128-entry
  // table.
  if (boundary.video_payload > 127 || kind_[boundary.video_payload] != std::optional<bool>(true)) return false;
  if (boundary.audio_payload > 127 || kind_[boundary.audio_payload] != std::optional<bool>(false)) return false;
  // A repeat of the accepted boundary succeeds without restarting its clock; a different one is
  // refused until the next epoch.
  if (accepted_) return *accepted_ == boundary;
  windows_.clear();
  windows_[static_cast<std::uint8_t>(boundary.video_payload)] = RtpEpochWindow{boundary.video_timestamp, video_clock_rate};
  windows_[static_cast<std::uint8_t>(boundary.audio_payload)] = RtpEpochWindow{boundary.audio_timestamp, audio_clock_rate};
  accepted_us_ = now_us_();
  accepted_ = boundary;
  return true;
}

bool MediaFence::note_input(std::uint64_t sequence, std::uint32_t epoch) {
  if (!permitted()) return false;  // the host's permission, asked outside the lock
  std::lock_guard lock(mutex_);
  if (epoch != epoch_) return false;
  // Makes room by dropping the oldest input, so the write below never lands on one still counted.
  while (correlation_count_ > max_correlations - 1) {
    correlation_front_ = (correlation_front_ + 1) % max_correlations;
    --correlation_count_;
  }
  correlations_[(correlation_front_ + correlation_count_) % max_correlations] = Correlation{sequence, now_us_(), epoch};
  ++correlation_count_;
  return true;
}

void MediaFence::submitted(std::uint32_t rtp, std::uint32_t epoch) {
  if (!permitted()) return;  // the host's permission, asked outside the lock
  std::lock_guard lock(mutex_);
  // A picture from an earlier epoch may be shown after begin(); it must not become the new epoch's
  // reading.
  if (epoch != epoch_) return;
  presentation_ = Presentation{rtp, epoch, now_us_()};
}

std::uint32_t MediaFence::epoch() const {
  std::lock_guard lock(mutex_);
  return epoch_;
}

bool MediaFence::gate_open() const {
  std::lock_guard lock(mutex_);
  return gate_open_;
}

std::optional<Boundary> MediaFence::reported() const {
  std::lock_guard lock(mutex_);
  return reported_;
}

std::optional<Boundary> MediaFence::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

std::optional<InputFrame> MediaFence::input_frame() const {
  std::lock_guard lock(mutex_);
  return input_frame_;
}

std::optional<Presentation> MediaFence::presentation() const {
  std::lock_guard lock(mutex_);
  return presentation_;
}

std::optional<std::uint8_t> MediaFence::primary_payload(std::uint8_t payload) const {
  if (payload > 127) return std::nullopt;
  std::lock_guard lock(mutex_);
  return primary_[payload];
}

// Expects a primary payload type: for an rtx type, map it through primary_payload() first.
std::optional<bool> MediaFence::payload_kind(std::uint8_t payload) const {
  if (payload > 127) return std::nullopt;
  std::lock_guard lock(mutex_);
  return kind_[payload];
}

}  // namespace orv::internet::webrtc
