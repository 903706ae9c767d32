/*
 * Encodes host pictures in a GStreamer pipeline and delivers each unit with the timing of the
 * picture it came from. encode() files a picture's peer, timestamps and epoch in a ring under a
 * sequence number and derives the buffer's PTS from that number. The appsink's streaming thread
 * turns the PTS back into the number in on_unit(), fetches the entry and delivers. control_
 * serialises the host's calls, and pending_mutex_, taken after it, guards what the streaming
 * thread shares. on_unit() must not take control_, because pipelines are torn down, and their
 * threads joined, while it is held. start() must succeed before pictures are taken.
 */
#include "encoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "picture_handover.h"
#include "pipeline.h"

namespace orv::gst {

// The state that lives and dies with one pipeline. A replacement starts with `pushed` at 0, which
// tells encode() that the next picture will be a key frame anyway.
class EncoderPipeline : public Pipeline {
 public:
  EncoderElement chosen;
  ElementPtr encoder;
  PadPtr encoder_source_pad;
  MediaProfile media;
  std::uint32_t kbps = 0;    // the rate the element runs at
  std::uint64_t pushed = 0;  // pictures given to this pipeline
};

namespace {

// A buffer mapped for reading for the lifetime of the object.
class MappedBuffer {
 public:
  explicit MappedBuffer(GstBuffer* buffer) : buffer_(buffer) {
    // A null buffer counts as not mapped, so ok() covers both cases.
    mapped_ = buffer && gst_buffer_map(buffer, &map_, GST_MAP_READ);
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (mapped_) gst_buffer_unmap(buffer_, &map_);
  }
  bool ok() const { return mapped_; }
  const std::uint8_t* data() const { return map_.data; }
  std::size_t size() const { return map_.size; }

 private:
  GstBuffer* buffer_;
  GstMapInfo map_{};
  bool mapped_ = false;
};

// Called from GStreamer's C code on the streaming thread, so exceptions end here. It returns OK
// even after a failure, so that one bad unit does not stop the stream.
GstFlowReturn encoder_sample(GstAppSink* sink, gpointer user) {
  try {
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    MappedBuffer mapped(buffer);
    if (!mapped.ok()) return GST_FLOW_OK;
    // The bytes stay mapped only until this function returns, so on_unit has to finish with them
    // during the call. A buffer without the delta flag is a key frame.
    static_cast<Encoder*>(user)->on_unit(mapped.data(), mapped.size(), GST_BUFFER_PTS(buffer),
                                         !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
  } catch (...) {
  }
  return GST_FLOW_OK;
}

// A rate change costs a key frame when x265enc restarts its encoder for it,
// or when the element cannot change its rate while playing (av1enc of
// GStreamer 1.22: it keeps the rate it started with) and the pipeline is
// replaced: those follow changes by a factor of two or more only.
bool restarts_on_rate_change(const EncoderElement& element) {
  return element.factory == "x265enc" || !element.rate_live;
}

// av1enc of GStreamer 1.22 ignores forced key units (and a "keyframe-max-dist"
// of 0 set for one picture makes the next one a key frame too): a request
// replaces its pipeline, whose first picture is a key frame.
bool ignores_forced_key_units(const std::string& factory) {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  // Asks the library loaded at run time, which may differ from the headers this was built with.
  gst_version(&major, &minor, &micro, &nano);
  return factory == "av1enc" && major == 1 && minor < 24;
}

}  // namespace

Encoder::Encoder(const orv_gst_encoder_config& config)
    : request_{config.element ? config.element : "", config.probe_report ? config.probe_report : ""},
      format_(config.format),
      user_(config.user),
      hold_(config.hold),
      deliver_(config.deliver) {
  // Has to come before request_problem, which looks elements up in the registry.
  ensure_gstreamer();
  if (!hold_) throw std::invalid_argument("no hold callback for the host's pictures");
  if (!format_name(format_)) throw std::invalid_argument("unknown picture format " + std::to_string(format_));
  if (const auto problem = request_problem(request_, true)) throw std::invalid_argument(*problem);
}

Encoder::~Encoder() { stop(); }

// Serves both the first start and replacements, with control_ held by the caller. Null means
// failure.
std::unique_ptr<EncoderPipeline> Encoder::build(const MediaProfile& media, std::uint32_t start_kbps) {
  std::string error;
  auto element = choose_encoder(request_, media, start_kbps, error);
  if (!element) {
    record_.note_refusal(error);
    return nullptr;
  }
  record_.set_element(element->factory);
  auto pipeline = std::make_unique<EncoderPipeline>();
  pipeline->chosen = *element;
  pipeline->media = media;
  pipeline->kbps = start_kbps;
  std::ostringstream description;
  description << source_description << " ! videoconvert ! " << element->description << " ! "
              << codec_parser(media.codec) << " ! " << codec_caps(media.codec) << " ! " << sink_description;
  if (!pipeline->launch(description.str(), record_)) return nullptr;
  pipeline->encoder.reset(pipeline->element("enc"));
  if (!pipeline->encoder) return nullptr;
  pipeline->encoder_source_pad.reset(gst_element_get_static_pad(pipeline->encoder.get(), "src"));
  std::ostringstream caps;
  caps << "video/x-raw,format=" << format_name(format_) << ",width=" << media.width << ",height=" << media.height
       << ",framerate=" << media.fps << "/1,pixel-aspect-ratio=1/1,interlace-mode=progressive";
  pipeline->set_source_caps(caps.str());
  // The callback is installed before play() so that no early unit goes unnoticed. It holds a plain
  // pointer to this Encoder, which therefore has to outlive the pipeline.
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &encoder_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(pipeline->sink()), &callbacks, this, nullptr);
  if (!pipeline->play()) {
    record_.note_refusal("element " + element->factory + " failed to start: " + record_.last_error());
    return nullptr;
  }
  record_.bitrate_bps.store(start_kbps * 1000);
  return pipeline;
}

int Encoder::start(const char* media_json, unsigned len) {
  // Parsed before anything is touched, so a rejected profile leaves a running session as it was.
  const auto media = MediaProfile::parse(media_json, len);
  if (!media) {
    record_.note_refusal("the media profile is not one this encoder takes");
    return 0;
  }
  std::lock_guard control(control_);
  // The old pipeline goes before pending_mutex_ is taken: its streaming thread may be waiting for
  // that mutex in on_unit, and joining it with the mutex held would deadlock. Once it is gone, no
  // late unit can disturb the fresh counters.
  pipeline_.reset();
  {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
    next_sequence_ = 0;
    finished_ = 0;
    fps_ = media->fps;
    key_request_ignored_ = false;
  }
  // The profile counts in Mbit/s and build() in kbit/s: 8 becomes 8000.
  pipeline_ = build(*media, media->bitrate_mbps * 1000);
  if (!pipeline_) return 0;
  suspended_ = false;
  fps_target_ = media->fps;
  record_.fps.store(media->fps);
  // Zero stands for no picture taken yet, which lets the first one past the frame rate test.
  last_taken_us_ = 0;
  restart_for_key_frames_ = ignores_forced_key_units(pipeline_->chosen.factory);
  return 1;
}

// Replaces the pipeline at another rate or to obtain a key frame. The caller holds control_ and
// has checked that pipeline_ is set.
bool Encoder::rebuild(std::uint32_t kbps) {
  {
    std::unique_lock lock(pending_mutex_);
    // Gives pictures in flight up to half a second to come out. The wait releases the mutex, so
    // on_unit can advance finished_. Whatever is still inside afterwards is lost.
    finished_changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return finished_ == next_sequence_; });
  }
  // A copy, because the original is destroyed with the pipeline on the next line.
  const MediaProfile media = pipeline_->media;
  pipeline_.reset();
  {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
    // Numbering goes on across the replacement. With 120 handed out and 118 finished, this jumps
    // to 120, so the lost two no longer count as in flight.
    finished_ = next_sequence_;
  }
  record_.restarts.fetch_add(1);
  pipeline_ = build(media, kbps);
  // After a failure pipeline_ is null, and encode() returns -1 until a later start succeeds.
  return pipeline_ != nullptr;
}

// Returns 1 for a picture taken, 0 for one dropped on purpose and -1 for a failure. The early
// drops happen before hold_, so they leave nothing to release.
int Encoder::encode(void* peer, const orv_webrtc_frame& frame, bool keyframe) {
  std::lock_guard control(control_);
  if (!pipeline_) return -1;
  if (suspended_) {
    record_.dropped.fetch_add(1);
    return 0;
  }
  // The frame rate target: pictures closer than three quarters of its
  // interval to the last one taken wait for a later one (key frames never).
  if (!keyframe && fps_target_ > 0 && fps_target_ < pipeline_->media.fps && last_taken_us_ != 0 &&
      frame.timestamp_us - last_taken_us_ < static_cast<std::int64_t>(750000.0 / fps_target_)) {
    // For a target of 30 the limit is 25000 us: with 60 fps input, a picture 16667 us after the
    // last one is dropped and the next, at 33333 us, is taken.
    record_.dropped.fetch_add(1);
    return 0;
  }
  {
    std::lock_guard lock(pending_mutex_);
    // A full pipeline drops the new picture instead of blocking the caller, which keeps the delay
    // bounded.
    if (next_sequence_ - finished_ >= max_in_flight) {
      record_.dropped.fetch_add(1);
      return 0;
    }
    // on_unit saw a key frame request answered by a delta unit. From here on, requests replace the
    // pipeline for the rest of the session.
    if (key_request_ignored_) restart_for_key_frames_ = true;
  }
  if (keyframe && restart_for_key_frames_ && pipeline_->pushed > 0 && !rebuild(pipeline_->kbps)) return -1;
  orv_gst_picture picture{};
  if (hold_(user_, frame.handle, &picture) != 1) {
    record_.note_refusal("the host did not hold the picture");
    return -1;
  }
  if (!picture_fits(picture, format_, pipeline_->media.width, pipeline_->media.height)) {
    // No buffer owns the picture yet, so the hold has to be given back here.
    if (picture.unhold) picture.unhold(picture.owner);
    record_.note_refusal("the host's picture is not of the session's size and format");
    return -1;
  }
  GstBuffer* buffer = wrap_host_picture(picture);
  if (!buffer) return -1;
  std::uint64_t pts = 0;
  std::uint32_t fps = 0;
  std::uint64_t sequence = 0;
  {
    // The slot is filled before the push, because the unit may reach on_unit on the other thread
    // before push() returns.
    std::lock_guard lock(pending_mutex_);
    sequence = next_sequence_++;
    pending_.slot(sequence) = {sequence, true, peer, frame.rtp_timestamp, frame.timestamp_us, frame.epoch, keyframe};
    fps = fps_;
    pts = pts_of(sequence, fps);
  }
  // The PTS is a frame count at the session's rate, not the capture time. The real timestamps
  // travel in the ring.
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = frame_duration(fps);
  if (keyframe && pipeline_->encoder_source_pad) {
    // Applies to the first picture at or after this running time: this one.
    gst_pad_send_event(pipeline_->encoder_source_pad.get(), gst_video_event_new_upstream_force_key_unit(pts, TRUE, 0));
  }
  if (!pipeline_->push(buffer)) {
    std::lock_guard lock(pending_mutex_);
    // The sequence number is not handed back. finished_ moves past it when a later unit arrives.
    pending_.slot(sequence).used = false;
    record_.note_error("appsrc: push refused");
    return -1;
  }
  ++pipeline_->pushed;
  last_taken_us_ = frame.timestamp_us;
  record_.pictures.fetch_add(1);
  return 1;
}

std::uint32_t Encoder::target_kbps(unsigned bitrate_bps, double fps) const {
  // Below the session's frame rate the element, which budgets per picture at
  // the caps' rate, is set higher so that each picture gets bitrate / fps.
  double bps = bitrate_bps;
  // Example: 3 Mbit/s at 15 fps in a 30 fps session gives 6 Mbit/s. The element then spends 200000
  // bits per picture, and 15 of those make 3 Mbit/s.
  if (fps > 0 && fps < pipeline_->media.fps) bps = bps * pipeline_->media.fps / fps;
  const EncoderElement& element = pipeline_->chosen;
  double units = bps / element.rate_unit;
  // Clamped in the element's own unit, then turned back into kbit/s so that the result can be
  // compared with the pipeline's kbps.
  if (element.rate_max) units = std::min(units, static_cast<double>(element.rate_max));
  return static_cast<std::uint32_t>(std::max(1.0, units * element.rate_unit / 1000.0));
}

int Encoder::rates(unsigned bitrate_bps, double fps) {
  std::lock_guard control(control_);
  if (!pipeline_) return 0;
  // A rate of zero pauses: the pipeline stays up while encode() drops pictures, and the next
  // nonzero rate resumes without a restart.
  if (bitrate_bps == 0) {
    suspended_ = true;
    record_.bitrate_bps.store(0);
    return 1;
  }
  suspended_ = false;
  fps_target_ = fps;
  record_.fps.store(fps);
  const EncoderElement& element = pipeline_->chosen;
  if (element.rate_property.empty()) return 1;  // the element keeps its own rate
  const std::uint32_t kbps = target_kbps(bitrate_bps, fps);
  if (kbps == pipeline_->kbps) return 1;
  // From 4000, a change to 6000 is skipped since 6000 is below 8000, while 8000 or 2000 goes
  // through. A skipped change leaves kbps untouched, so small steps are measured against the rate
  // in force and eventually add up.
  if (restarts_on_rate_change(element) &&
      std::max(kbps, pipeline_->kbps) < std::min(kbps, pipeline_->kbps) * 2) {
    return 1;
  }
  if (element.rate_live) {
    const std::uint64_t units = std::uint64_t{kbps} * 1000 / element.rate_unit;
    // g_object_set takes variable arguments, so the 64-bit value must be narrowed to the width the
    // property reads.
    g_object_set(pipeline_->encoder.get(), element.rate_property.c_str(), static_cast<guint>(units), nullptr);
    pipeline_->kbps = kbps;
    record_.bitrate_bps.store(kbps * 1000);
    return 1;
  }
  return rebuild(kbps) ? 1 : 0;
}

void Encoder::stop() {
  std::lock_guard control(control_);
  pipeline_.reset();  // joins the streaming threads
  suspended_ = false;
  record_.bitrate_bps.store(0);
  std::lock_guard lock(pending_mutex_);
  pending_.clear();
  finished_ = next_sequence_;
  finished_changed_.notify_all();
}

void Encoder::on_unit(const std::uint8_t* data, std::size_t size, std::uint64_t pts, bool keyframe) {
  PendingUnit pending;
  bool found = false;
  {
    std::lock_guard lock(pending_mutex_);
    if (const auto sequence = sequence_of(pts, fps_)) {
      if (PendingUnit* unit = pending_.find(*sequence)) {
        // Copied so that delivery can run without the mutex, leaving encode() free to queue the
        // next picture meanwhile.
        pending = *unit;
        found = true;
        // The encoders keep order: earlier pictures still waiting were dropped.
        for (std::uint64_t earlier = finished_; earlier <= *sequence; ++earlier) {
          if (PendingUnit* old = pending_.find(earlier)) old->used = false;
        }
        // With finished_ at 5 and a unit for 7, slots 5 to 7 are released and this becomes 8. The
        // max keeps it from moving backwards.
        finished_ = std::max(finished_, *sequence + 1);
        if (pending.keyframe_requested && !keyframe) key_request_ignored_ = true;
        finished_changed_.notify_all();
      }
    }
  }
  if (!found) {
    record_.note_error("encoder: unit without a submitted picture, pts " + std::to_string(pts));
    return;
  }
  // The picture is already marked finished at this point, so an empty unit does not hold a place
  // in flight.
  if (size == 0) {
    record_.note_error("encoder: empty unit");
    return;
  }
  orv_webrtc_encoded unit{};
  // Borrowed from the mapped buffer and valid only during the delivery call.
  unit.data = data;
  unit.size = static_cast<std::uint32_t>(size);
  unit.rtp_timestamp = pending.rtp_timestamp;
  unit.timestamp_us = pending.timestamp_us;
  unit.keyframe = keyframe ? 1 : 0;
  unit.epoch = pending.epoch;
  // Without a deliver callback the unit goes straight to the WebRTC library.
  const int result = deliver_ ? deliver_(user_, pending.peer, &unit) : orv_webrtc_encoded_frame(pending.peer, &unit);
  record_.units.fetch_add(1);
  if (keyframe) record_.keyframes.fetch_add(1);
  if (result != 1) record_.refused.fetch_add(1);
}

namespace {

Encoder* encoder_of(void* user) { return static_cast<Encoder*>(user); }

// These wrappers are noexcept, so an escaping exception would end the process. Each turns one into
// its failure value, and this one also records the text.
int start_cb(void* user, const char* media_json, unsigned len) noexcept {
  try {
    return encoder_of(user)->start(media_json, len);
  } catch (const std::exception& error) {
    encoder_of(user)->record().note_refusal(error.what());
    return 0;
  } catch (...) {
    return 0;
  }
}

int encode_cb(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) noexcept {
  try {
    return frame ? encoder_of(user)->encode(peer, *frame, keyframe != 0) : -1;
  } catch (...) {
    return -1;
  }
}

int rates_cb(void* user, unsigned bitrate_bps, double fps) noexcept {
  try {
    return encoder_of(user)->rates(bitrate_bps, fps);
  } catch (...) {
    return 0;
  }
}

void stop_cb(void* user) noexcept {
  try {
    encoder_of(user)->stop();
  } catch (...) {
  }
}

}  // namespace

orv_webrtc_video_backend Encoder::backend() {
  orv_webrtc_video_backend backend{};
  // The table points back at this object, so the Encoder has to stay in place for as long as the
  // table is used.
  backend.user = this;
  backend.start = &start_cb;
  backend.encode = &encode_cb;
  backend.rates = &rates_cb;
  backend.stop = &stop_cb;
  return backend;
}

}  // namespace orv::gst
