/*
 * Encodes a short run of numbered pictures once, in the constructor, and then answers encode calls
 * by replaying those bytes under the caller's own timestamps. The decoding side does not look at a
 * unit's bytes: it hands out the one picture made at start. The engine reaches both through the
 * callback table from backend(), whose user pointer leads the static callbacks back to the object,
 * so the object must outlive the table's use. Exceptions end in those callbacks and become failure
 * codes. A start must succeed before encode or decode delivers anything, and mutex_ guards the
 * session state but is released before delivery.
 */
#include "instant_codecs.h"

#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace orv::test {

namespace {

// The key frame comes on top of these: the loop below submits pictures 0 to 4, giving one key unit
// and four deltas. It must stay above zero, because encode() takes a remainder by the number of
// deltas.
constexpr int prepared_deltas = 4;

}  // namespace

InstantEncoder::InstantEncoder(const std::string& codec, std::uint32_t width, std::uint32_t height,
                               EncodedDelivery deliver)
    : codec_(codec), deliver_(std::move(deliver)) {
  // Declared before the encoder, so it is destroyed after it, also when the constructor throws:
  // the encoder's callback holds a reference to it. The mutex and condition let that callback run
  // on another thread.
  struct Collected {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<std::vector<std::uint8_t>, bool>> units;  // guarded by mutex
  } collected;
  GstEncoder encoder([&collected](void*, const orv_webrtc_encoded& unit) {
    const auto* bytes = static_cast<const std::uint8_t*>(unit.data);
    std::lock_guard lock(collected.mutex);
    collected.units.emplace_back(std::vector<std::uint8_t>(bytes, bytes + unit.size), unit.keyframe != 0);
    collected.arrived.notify_all();
    return 1;
  });
  CodecMedia media;
  media.codec = codec;
  media.codec_profile = codec == "h264" ? "constrained-baseline" : "main";
  media.width = width;
  media.height = height;
  const std::string text = media.json();
  if (encoder.start(text.data(), static_cast<unsigned>(text.size())) != 1) {
    throw std::runtime_error("instant encoder: cannot start " + codec + ": " + encoder.last_error());
  }
  // The next picture goes in only after the previous one's unit has arrived, so units are stored
  // in picture order. Only picture 0 asks for a key frame.
  for (int i = 0; i <= prepared_deltas; ++i) {
    PictureRef picture = numbered_picture(width, height, static_cast<std::uint32_t>(i));
    orv_webrtc_frame frame{};
    frame.handle = picture.get();
    frame.width = width;
    frame.height = height;
    frame.rtp_timestamp = static_cast<std::uint32_t>(i * 3000);
    if (encoder.encode(nullptr, frame, i == 0) != 1) throw std::runtime_error("instant encoder: encode refused");
    std::unique_lock lock(collected.mutex);
    // The condition counts units instead of relying on the notification, so a unit that arrived
    // before the wait began is not missed. For i = 2 it needs three units.
    if (!collected.arrived.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return collected.units.size() > static_cast<std::size_t>(i); })) {
      throw std::runtime_error("instant encoder: no unit from " + codec);
    }
  }
  // Stopped before the lock is taken, since a callback still running would need the same mutex.
  // The count below then includes whatever came out while stopping.
  encoder.stop();
  std::lock_guard lock(collected.mutex);
  // Exactly five units with the key first are accepted. The loop below also refuses a later key
  // frame, because encode() would deliver it flagged as a delta.
  if (collected.units.size() != prepared_deltas + 1 || !collected.units[0].second) {
    throw std::runtime_error("instant encoder: unexpected units from " + codec);
  }
  key_ = std::move(collected.units[0].first);
  for (std::size_t i = 1; i < collected.units.size(); ++i) {
    if (collected.units[i].second) throw std::runtime_error("instant encoder: a second key frame from " + codec);
    deltas_.push_back(std::move(collected.units[i].first));
  }
}

// Only the codec name and the bytes are copied. Counters, session state and the submitted history
// start empty, and the source encoder may be destroyed afterwards.
InstantEncoder::InstantEncoder(const InstantEncoder& units, EncodedDelivery deliver)
    : codec_(units.codec_), deliver_(std::move(deliver)), key_(units.key_), deltas_(units.deltas_) {}

orv_webrtc_video_backend InstantEncoder::backend() {
  orv_webrtc_video_backend backend{};
  backend.user = this;
  backend.start = &InstantEncoder::start_cb;
  backend.encode = &InstantEncoder::encode_cb;
  backend.rates = &InstantEncoder::rates_cb;
  backend.stop = &InstantEncoder::stop_cb;
  return backend;
}

int InstantEncoder::start(const char* media_json, unsigned len) {
  const auto media = CodecMedia::parse(media_json, len);
  // A refusal leaves the state and the started counter untouched, so that counter holds accepted
  // starts only.
  if (!media || media->codec != codec_) return 0;
  std::lock_guard lock(mutex_);
  started_ = true;
  suspended_ = false;
  key_sent_ = false;
  counters_.started.fetch_add(1);
  return 1;
}

int InstantEncoder::encode(void* peer, const orv_webrtc_frame& frame, bool keyframe) {
  // Counted before the checks, so refused and suspended calls are included.
  counters_.calls.fetch_add(1);
  if (keyframe) counters_.keyframes.fetch_add(1);
  const std::vector<std::uint8_t>* unit_bytes = nullptr;
  bool key = false;
  {
    std::lock_guard lock(mutex_);
    if (!started_ || !frame.handle) return -1;
    // Returns before key_sent_ is set, so if suspension came before the first unit, the first one
    // after resuming is still a key unit.
    if (suspended_) {
      counters_.dropped.fetch_add(1);
      return 0;
    }
    key = keyframe || !key_sent_;
    key_sent_ = true;
    if (key) {
      unit_bytes = &key_;
    } else {
      // Deltas go round in order 0, 1, 2, 3, 0. The pointer is used after the lock is released,
      // which works because the stored units do not change after construction.
      unit_bytes = &deltas_[next_delta_];
      next_delta_ = (next_delta_ + 1) % deltas_.size();
    }
    // The handle must point to a Picture, as the cast is unchecked. The entry is written before
    // delivery, so number_for() can already answer while the unit is being delivered. After slot
    // 4095 comes slot 0, replacing the oldest entry.
    submitted_[next_submitted_] = {frame.rtp_timestamp, static_cast<const Picture*>(frame.handle)->number(), true};
    next_submitted_ = (next_submitted_ + 1) % remembered;
  }
  // Delivery happens outside the lock: it runs on this thread, and a receiver calling number_for()
  // or rates() would otherwise deadlock on the mutex.
  orv_webrtc_encoded unit{};
  unit.data = unit_bytes->data();
  unit.size = static_cast<std::uint32_t>(unit_bytes->size());
  unit.rtp_timestamp = frame.rtp_timestamp;
  unit.timestamp_us = frame.timestamp_us;
  unit.keyframe = key ? 1 : 0;
  unit.epoch = frame.epoch;
  // The delivery's result goes only into the counters; the caller gets 1 either way.
  counters_.count_delivery(deliver_(peer, unit));
  return 1;
}

int InstantEncoder::rates(unsigned bitrate_bps, double fps) {
  counters_.rate_calls.fetch_add(1);
  counters_.last_bitrate_bps.store(bitrate_bps);
  counters_.last_fps.store(fps);
  std::lock_guard lock(mutex_);
  if (!started_) return 0;
  // Only the bitrate decides: zero suspends whatever the fps, and the next call with a nonzero
  // bitrate resumes.
  suspended_ = bitrate_bps == 0;
  return 1;
}

void InstantEncoder::stop() {
  counters_.stopped.fetch_add(1);
  std::lock_guard lock(mutex_);
  started_ = false;
}

std::optional<std::uint32_t> InstantEncoder::number_for(std::uint32_t rtp_timestamp) const {
  std::lock_guard lock(mutex_);
  // Newest first, so a wrapped RTP timestamp finds its latest use.
  for (std::size_t back = 1; back <= remembered; ++back) {
    // Adding the ring's size first keeps the unsigned value from going below zero: with the next
    // slot at 2 and back at 3, the index is 4095.
    const Submitted& entry = submitted_[(next_submitted_ + remembered - back) % remembered];
    // Slots are filled in order, so an unused one means that there is nothing older either.
    if (!entry.used) break;
    if (entry.rtp_timestamp == rtp_timestamp) return entry.number;
  }
  return std::nullopt;
}

// The callbacks are noexcept, so an escaping exception would end the process. Each one that
// returns a value turns it into its method's failure value instead.
int InstantEncoder::start_cb(void* user, const char* media_json, unsigned len) noexcept {
  try {
    return static_cast<InstantEncoder*>(user)->start(media_json, len);
  } catch (...) {
    return 0;
  }
}

int InstantEncoder::encode_cb(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) noexcept {
  try {
    return frame ? static_cast<InstantEncoder*>(user)->encode(peer, *frame, keyframe != 0) : -1;
  } catch (...) {
    return -1;
  }
}

int InstantEncoder::rates_cb(void* user, unsigned bitrate_bps, double fps) noexcept {
  try {
    return static_cast<InstantEncoder*>(user)->rates(bitrate_bps, fps);
  } catch (...) {
    return 0;
  }
}

void InstantEncoder::stop_cb(void* user) noexcept {
  try {
    static_cast<InstantEncoder*>(user)->stop();
  } catch (...) {
  }
}

InstantDecoder::InstantDecoder(PictureLedger& ledger, DecodedDelivery deliver)
    : ledger_(ledger), deliver_(std::move(deliver)) {}

orv_webrtc_decoder_backend InstantDecoder::backend() {
  orv_webrtc_decoder_backend backend{};
  backend.user = this;
  backend.start = &InstantDecoder::start_cb;
  backend.decode = &InstantDecoder::decode_cb;
  backend.stop = &InstantDecoder::stop_cb;
  backend.reset = &InstantDecoder::reset_cb;
  return backend;
}

int InstantDecoder::start(const char* media_json, unsigned len) {
  const auto media = CodecMedia::parse(media_json, len);
  if (!media) return 0;
  // Made before the lock is taken, so a failure here leaves the previous picture in place.
  PictureRef picture = numbered_picture(media->width, media->height, 0);
  std::lock_guard lock(mutex_);
  picture_ = std::move(picture);
  counters_.started.fetch_add(1);
  return 1;
}

int InstantDecoder::decode(void* peer, const orv_webrtc_encoded& unit) {
  counters_.calls.fetch_add(1);
  if (unit.keyframe) counters_.keyframes.fetch_add(1);
  PictureRef picture;
  {
    std::lock_guard lock(mutex_);
    // Takes its own reference under the lock, so a stop() on another thread can empty picture_
    // while this call goes on.
    picture = picture_;
  }
  if (!picture) return -1;
  const orv_webrtc_frame frame = ledger_.make_frame(picture, unit.timestamp_us, unit.rtp_timestamp, unit.epoch);
  counters_.count_delivery(deliver_(peer, frame));
  return 1;
}

void InstantDecoder::stop() {
  counters_.stopped.fetch_add(1);
  std::lock_guard lock(mutex_);
  picture_ = PictureRef();
}

int InstantDecoder::reset() {
  // The picture stays, so decoding can continue without a new start.
  counters_.resets.fetch_add(1);
  return 1;
}

int InstantDecoder::start_cb(void* user, const char* media_json, unsigned len) noexcept {
  try {
    return static_cast<InstantDecoder*>(user)->start(media_json, len);
  } catch (...) {
    return 0;
  }
}

int InstantDecoder::decode_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept {
  try {
    return unit ? static_cast<InstantDecoder*>(user)->decode(peer, *unit) : -1;
  } catch (...) {
    return -1;
  }
}

void InstantDecoder::stop_cb(void* user) noexcept {
  try {
    static_cast<InstantDecoder*>(user)->stop();
  } catch (...) {
  }
}

int InstantDecoder::reset_cb(void* user) noexcept {
  try {
    return static_cast<InstantDecoder*>(user)->reset();
  } catch (...) {
    return 0;
  }
}

}  // namespace orv::test
