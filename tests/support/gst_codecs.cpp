#include "gst_codecs.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <nlohmann/json.hpp>

#include "gst_pictures.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace orv::test {

EncodedDelivery engine_encoded_delivery() {
  return [](void* peer, const orv_webrtc_encoded& unit) { return orv_webrtc_encoded_frame(peer, &unit); };
}

DecodedDelivery engine_decoded_delivery() {
  return [](void* peer, const orv_webrtc_frame& frame) { return orv_webrtc_decoded_frame(peer, &frame); };
}

std::optional<CodecMedia> CodecMedia::parse(const char* text, unsigned len) {
  if (!text) return std::nullopt;
  const auto document = nlohmann::json::parse(text, text + len, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  CodecMedia media;
  const auto count = [&](const char* key, std::uint32_t& out, bool required) {
    const auto found = document.find(key);
    if (found == document.end()) return !required;
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return false;
    }
    out = found->get<std::uint32_t>();
    return true;
  };
  const auto codec = document.find("codec");
  if (codec == document.end() || !codec->is_string()) return std::nullopt;
  media.codec = codec->get<std::string>();
  const auto profile = document.find("codec_profile");
  media.codec_profile = profile != document.end() && profile->is_string() ? profile->get<std::string>()
                        : media.codec == "h264"                           ? "constrained-baseline"
                                                                          : "main";
  if (!count("width", media.width, true) || !count("height", media.height, true) || !count("fps", media.fps, false) ||
      !count("bitrate_mbps", media.bitrate_mbps, false)) {
    return std::nullopt;
  }
  if (media.codec != "h264" && media.codec != "hevc" && media.codec != "av1") return std::nullopt;
  if (media.width == 0 || media.height == 0 || media.width % 2 != 0 || media.height % 2 != 0) return std::nullopt;
  if (media.fps == 0 || media.bitrate_mbps == 0) return std::nullopt;
  return media;
}

std::string CodecMedia::json() const {
  return nlohmann::json{{"width", width},
                        {"height", height},
                        {"fps", fps},
                        {"bitrate_mbps", bitrate_mbps},
                        {"codec", codec},
                        {"codec_profile", codec_profile},
                        {"fps_mode", "normal"},
                        {"bit_depth", 8},
                        {"chroma", "420"},
                        {"audio_codec", "opus"},
                        {"audio_channels", 2},
                        {"audio_sample_rate", 48000}}
      .dump();
}

CodecCounters CodecCounterSet::snapshot() const {
  CodecCounters out;
  out.started = started.load();
  out.stopped = stopped.load();
  out.calls = calls.load();
  out.keyframes = keyframes.load();
  out.dropped = dropped.load();
  out.delivered = delivered.load();
  out.refused = refused.load();
  out.resets = resets.load();
  out.errors = errors.load();
  out.rate_calls = rate_calls.load();
  out.last_bitrate_bps = last_bitrate_bps.load();
  out.last_fps = last_fps.load();
  return out;
}

void CodecCounterSet::count_delivery(int result) { (result == 1 ? delivered : refused).fetch_add(1); }

void CodecCounterSet::note_error(const std::string& text) {
  errors.fetch_add(1);
  std::lock_guard lock(error_mutex_);
  last_error_ = text;
}

std::string CodecCounterSet::last_error() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

namespace {

struct GstObjectDeleter {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectDeleter>;
using PadPtr = std::unique_ptr<GstPad, GstObjectDeleter>;

struct SampleDeleter {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using SamplePtr = std::unique_ptr<GstSample, SampleDeleter>;

// A buffer mapped for reading for the lifetime of the object.
class MappedBuffer {
 public:
  explicit MappedBuffer(GstBuffer* buffer) : buffer_(buffer) { mapped_ = buffer && gst_buffer_map(buffer, &map_, GST_MAP_READ); }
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

// Records pipeline errors from whichever thread posts them; every message is
// dropped so nothing accumulates on the bus.
GstBusSyncReply note_bus_message(GstBus*, GstMessage* message, gpointer user) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    try {
      std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + (error ? error->message : "?");
      static_cast<CodecCounterSet*>(user)->note_error(text);
    } catch (...) {
    }
    if (error) g_error_free(error);
    g_free(debug);
  }
  return GST_BUS_DROP;
}

// A launched pipeline with its source and sink; set to NULL (streaming threads
// joined) before anything is released.
struct Pipeline {
  ElementPtr pipeline;
  ElementPtr source;
  ElementPtr sink;

  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    if (!pipeline) return;
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline.get());
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }

  // Parses `description` (which names its ends "src" and "sink").
  bool launch(const std::string& description, CodecCounterSet& counters) {
    ensure_gstreamer();
    GError* error = nullptr;
    GstElement* made = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
    if (made && g_object_is_floating(made)) gst_object_ref_sink(made);
    pipeline.reset(made);
    if (error) {
      counters.note_error(std::string("pipeline: ") + error->message);
      g_error_free(error);
      pipeline.reset();
      return false;
    }
    if (!pipeline || !GST_IS_BIN(pipeline.get())) {
      counters.note_error("pipeline: not made");
      pipeline.reset();
      return false;
    }
    GstBus* bus = gst_element_get_bus(pipeline.get());
    gst_bus_set_sync_handler(bus, &note_bus_message, &counters, nullptr);
    gst_object_unref(bus);
    source.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "src"));
    sink.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    return source && sink;
  }

  // Sets PLAYING and waits (bounded) for the change.
  bool play(CodecCounterSet& counters) {
    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(pipeline.get(), nullptr, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_FAILURE) {
      counters.note_error("pipeline: cannot play");
      return false;
    }
    return true;
  }

  void set_source_caps(const std::string& caps_text) {
    GstCaps* caps = gst_caps_from_string(caps_text.c_str());
    g_object_set(source.get(), "caps", caps, nullptr);
    gst_caps_unref(caps);
  }
};

constexpr const char* source_description =
    "appsrc name=src is-live=true format=time do-timestamp=false block=false max-bytes=0 stream-type=stream";
constexpr const char* sink_description =
    "appsink name=sink sync=false async=false max-buffers=0 drop=false emit-signals=false enable-last-sample=false";

// Timestamps start at 1000 hours: x264enc and x265enc ask for at least that
// (room for negative DTS) and would otherwise shift what they are given.
// Rounded up, so that an encoder scaling them to frame units (av1enc) finds
// exactly one unit per picture.
constexpr std::uint64_t pts_base = 1000ull * 3600 * GST_SECOND;

std::uint64_t frame_duration(std::uint32_t fps) { return gst_util_uint64_scale_ceil(1, GST_SECOND, fps); }

std::uint64_t pts_of(std::uint64_t sequence, std::uint32_t fps) {
  return pts_base + gst_util_uint64_scale_ceil(sequence, GST_SECOND, fps);
}

// The sequence number a PTS stands for, if any.
std::optional<std::uint64_t> sequence_of(std::uint64_t pts, std::uint32_t fps) {
  if (fps == 0 || pts == GST_CLOCK_TIME_NONE || pts < pts_base) return std::nullopt;
  return gst_util_uint64_scale(pts - pts_base, fps, GST_SECOND);
}

bool element_exists(const char* name) {
  ensure_gstreamer();
  GstElementFactory* factory = gst_element_factory_find(name);
  if (!factory) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoder

struct EncoderPipeline : Pipeline {
  ElementPtr encoder;
  PadPtr encoder_source_pad;
  CodecMedia media;
  std::uint32_t kbps = 0;
  std::uint64_t pushed = 0;  // pictures given to this pipeline
};

namespace {

std::string encoder_description(const CodecMedia& media, std::uint32_t kbps) {
  std::ostringstream out;
  out << source_description << " ! ";
  if (media.codec == "h264") {
    out << "x264enc name=enc tune=zerolatency speed-preset=ultrafast bframes=0 b-adapt=false "
           "key-int-max=2147483647 bitrate="
        << kbps << " ! video/x-h264,profile=" << media.codec_profile
        << " ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au";
  } else if (media.codec == "hevc") {
    out << "x265enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=2147483647 log-level=error bitrate="
        << kbps << " ! video/x-h265,profile=main"
        << " ! h265parse config-interval=-1 ! video/x-h265,stream-format=byte-stream,alignment=au";
  } else {
    // VBR: this libaom's one-pass CBR trips an assertion in its rate control.
    out << "av1enc name=enc usage-profile=realtime cpu-used=10 end-usage=vbr lag-in-frames=0 keyframe-max-dist=2147483647 "
           "row-mt=true target-bitrate="
        << kbps << " ! av1parse ! video/x-av1,stream-format=obu-stream,alignment=tu";
  }
  out << " ! " << sink_description;
  return out.str();
}

GstFlowReturn encoder_sample(GstAppSink* sink, gpointer user) {
  try {
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    MappedBuffer mapped(buffer);
    if (!mapped.ok()) return GST_FLOW_OK;
    static_cast<GstEncoder*>(user)->on_unit(mapped.data(), mapped.size(), GST_BUFFER_PTS(buffer),
                                            !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
  } catch (...) {
  }
  return GST_FLOW_OK;
}

// A picture wrapped into a buffer travels through GStreamer's queues to the
// thread that lets the buffer go; those queues lock with GLib, which the race
// detector cannot see, so the hand-over is declared to it.
void release_picture(gpointer picture) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(picture);
#endif
  static_cast<Picture*>(picture)->release();
}

// A buffer over the picture's pixels holding its own picture reference.
GstBuffer* wrap_picture(Picture& picture) {
  picture.add_ref();
#if defined(__SANITIZE_THREAD__)
  __tsan_release(&picture);
#endif
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, picture.data(), picture.size(), 0,
                                                  picture.size(), &picture, &release_picture);
  gsize offsets[GST_VIDEO_MAX_PLANES] = {picture.offset(0), picture.offset(1), picture.offset(2)};
  gint strides[GST_VIDEO_MAX_PLANES] = {picture.stride(0), picture.stride(1), picture.stride(2)};
  gst_buffer_add_video_meta_full(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_I420, picture.width(),
                                 picture.height(), 3, offsets, strides);
  return buffer;
}

}  // namespace

GstEncoder::GstEncoder(EncodedDelivery deliver) : deliver_(std::move(deliver)) { ensure_gstreamer(); }

GstEncoder::~GstEncoder() { stop(); }

orv_webrtc_video_backend GstEncoder::backend() {
  orv_webrtc_video_backend backend{};
  backend.user = this;
  backend.start = &GstEncoder::start_cb;
  backend.encode = &GstEncoder::encode_cb;
  backend.rates = &GstEncoder::rates_cb;
  backend.stop = &GstEncoder::stop_cb;
  return backend;
}

namespace {

// The largest bit rate each encoder element takes, in kbit/s.
std::uint32_t max_kbps(const CodecMedia& media) { return media.codec == "hevc" ? 102400 : 2048000; }

}  // namespace

std::unique_ptr<EncoderPipeline> GstEncoder::build(const CodecMedia& media, std::uint32_t kbps) {
  auto pipeline = std::make_unique<EncoderPipeline>();
  pipeline->media = media;
  pipeline->kbps = kbps;
  if (!pipeline->launch(encoder_description(media, kbps), counters_)) return nullptr;
  pipeline->encoder.reset(gst_bin_get_by_name(GST_BIN(pipeline->pipeline.get()), "enc"));
  if (!pipeline->encoder) return nullptr;
  pipeline->encoder_source_pad.reset(gst_element_get_static_pad(pipeline->encoder.get(), "src"));
  std::ostringstream caps;
  caps << "video/x-raw,format=I420,width=" << media.width << ",height=" << media.height << ",framerate=" << media.fps
       << "/1,pixel-aspect-ratio=1/1,interlace-mode=progressive";
  pipeline->set_source_caps(caps.str());
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &encoder_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(pipeline->sink.get()), &callbacks, this, nullptr);
  if (!pipeline->play(counters_)) return nullptr;
  return pipeline;
}

int GstEncoder::start(const char* media_json, unsigned len) {
  const auto media = CodecMedia::parse(media_json, len);
  if (!media) return 0;
  std::lock_guard control(control_);
  pipeline_.reset();
  {
    std::lock_guard lock(pending_mutex_);
    for (Pending& pending : ring_) pending.used = false;
    next_sequence_ = 0;
    finished_ = 0;
    fps_ = media->fps;
  }
  pipeline_ = build(*media, std::min(media->bitrate_mbps * 1000, max_kbps(*media)));
  if (!pipeline_) return 0;
  suspended_ = false;
  counters_.started.fetch_add(1);
  return 1;
}

bool GstEncoder::restart_for_key_frame() {
  // av1enc of this GStreamer ignores forced key units; a new encoder starts
  // with a key frame. The pictures in flight are finished first (bounded).
  {
    std::unique_lock lock(pending_mutex_);
    finished_changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return finished_ == next_sequence_; });
  }
  const CodecMedia media = pipeline_->media;
  const std::uint32_t kbps = pipeline_->kbps;
  pipeline_.reset();
  {
    std::lock_guard lock(pending_mutex_);
    for (Pending& pending : ring_) pending.used = false;
    finished_ = next_sequence_;
  }
  pipeline_ = build(media, kbps);
  return pipeline_ != nullptr;
}

int GstEncoder::encode(void* peer, const orv_webrtc_frame& frame, bool keyframe) {
  std::lock_guard control(control_);
  counters_.calls.fetch_add(1);
  if (keyframe) counters_.keyframes.fetch_add(1);
  if (!pipeline_) return -1;
  auto* picture = static_cast<Picture*>(frame.handle);
  if (!picture || picture->width() != pipeline_->media.width || picture->height() != pipeline_->media.height) return -1;
  if (suspended_) {
    counters_.dropped.fetch_add(1);
    return 0;
  }
  if (keyframe && pipeline_->media.codec == "av1" && pipeline_->pushed > 0 && !restart_for_key_frame()) return -1;
  std::uint64_t pts = 0;
  std::uint32_t fps = 0;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(pending_mutex_);
    if (next_sequence_ - finished_ >= max_in_flight) {
      counters_.dropped.fetch_add(1);
      return 0;
    }
    sequence = next_sequence_++;
    ring_[sequence % ring_size] = {sequence, true, peer, frame.rtp_timestamp, frame.timestamp_us, frame.epoch};
    fps = fps_;
    pts = pts_of(sequence, fps);
  }
  GstBuffer* buffer = wrap_picture(*picture);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = frame_duration(fps);
  if (keyframe && pipeline_->encoder_source_pad) {
    // Applies to the first picture at or after this running time: this one.
    gst_pad_send_event(pipeline_->encoder_source_pad.get(), gst_video_event_new_upstream_force_key_unit(pts, TRUE, 0));
  }
  if (gst_app_src_push_buffer(GST_APP_SRC(pipeline_->source.get()), buffer) != GST_FLOW_OK) {
    std::lock_guard lock(pending_mutex_);
    ring_[sequence % ring_size].used = false;
    counters_.note_error("appsrc: push refused");
    return -1;
  }
  ++pipeline_->pushed;
  return 1;
}

int GstEncoder::rates(unsigned bitrate_bps, double fps) {
  std::lock_guard control(control_);
  counters_.rate_calls.fetch_add(1);
  counters_.last_bitrate_bps.store(bitrate_bps);
  counters_.last_fps.store(fps);
  if (!pipeline_) return 0;
  if (bitrate_bps == 0) {
    suspended_ = true;
    return 1;
  }
  suspended_ = false;
  // x265enc restarts its encoder (with a key frame) on any change: it keeps
  // the session's rate.
  if (pipeline_->media.codec == "hevc") return 1;
  const std::uint32_t kbps = std::clamp<std::uint32_t>(bitrate_bps / 1000, 1, max_kbps(pipeline_->media));
  if (kbps != pipeline_->kbps) {
    const char* property = pipeline_->media.codec == "av1" ? "target-bitrate" : "bitrate";
    g_object_set(pipeline_->encoder.get(), property, static_cast<guint>(kbps), nullptr);
    pipeline_->kbps = kbps;
  }
  return 1;
}

void GstEncoder::stop() {
  std::lock_guard control(control_);
  counters_.stopped.fetch_add(1);
  pipeline_.reset();  // joins the streaming threads
  suspended_ = false;
  std::lock_guard lock(pending_mutex_);
  for (Pending& pending : ring_) pending.used = false;
  finished_ = next_sequence_;
}

void GstEncoder::on_unit(const std::uint8_t* data, std::size_t size, std::uint64_t pts, bool keyframe) {
  Pending pending;
  bool found = false;
  {
    std::lock_guard lock(pending_mutex_);
    if (const auto sequence = sequence_of(pts, fps_)) {
      Pending& slot = ring_[*sequence % ring_size];
      if (slot.used && slot.sequence == *sequence) {
        pending = slot;
        found = true;
        // The encoders keep order: earlier pictures still waiting were dropped.
        for (std::uint64_t earlier = finished_; earlier <= *sequence; ++earlier) {
          Pending& old = ring_[earlier % ring_size];
          if (old.sequence == earlier) old.used = false;
        }
        finished_ = std::max(finished_, *sequence + 1);
        finished_changed_.notify_all();
      }
    }
  }
  if (!found) {
    counters_.note_error("encoder: unit without a submitted picture, pts " + std::to_string(pts));
    return;
  }
  if (size == 0) {
    counters_.note_error("encoder: empty unit");
    return;
  }
  orv_webrtc_encoded unit{};
  unit.data = data;
  unit.size = static_cast<std::uint32_t>(size);
  unit.rtp_timestamp = pending.rtp_timestamp;
  unit.timestamp_us = pending.timestamp_us;
  unit.keyframe = keyframe ? 1 : 0;
  unit.epoch = pending.epoch;
  counters_.count_delivery(deliver_(pending.peer, unit));
}

int GstEncoder::start_cb(void* user, const char* media_json, unsigned len) noexcept {
  try {
    return static_cast<GstEncoder*>(user)->start(media_json, len);
  } catch (...) {
    return 0;
  }
}

int GstEncoder::encode_cb(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) noexcept {
  try {
    return frame ? static_cast<GstEncoder*>(user)->encode(peer, *frame, keyframe != 0) : -1;
  } catch (...) {
    return -1;
  }
}

int GstEncoder::rates_cb(void* user, unsigned bitrate_bps, double fps) noexcept {
  try {
    return static_cast<GstEncoder*>(user)->rates(bitrate_bps, fps);
  } catch (...) {
    return 0;
  }
}

void GstEncoder::stop_cb(void* user) noexcept {
  try {
    static_cast<GstEncoder*>(user)->stop();
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Decoder

struct DecoderPipeline : Pipeline {
  GstDecoder* owner = nullptr;
  std::unique_ptr<PicturePool> pool;
  // Streaming thread only: the caps of the last sample and their layout.
  GstCaps* caps = nullptr;
  GstVideoInfo info{};

  ~DecoderPipeline() {
    // Streaming threads stop first (the base destructor would be too late for
    // the members used by the sample callback).
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (caps) gst_caps_unref(caps);
  }
};

namespace {

std::string decoder_description(const CodecMedia& media) {
  std::ostringstream out;
  out << source_description << " ! ";
  if (media.codec == "h264") {
    out << "h264parse ! avdec_h264 thread-type=slice";
  } else if (media.codec == "hevc") {
    out << "h265parse ! " << (element_exists("avdec_h265") ? "avdec_h265 thread-type=slice" : "libde265dec");
  } else {
    out << "av1parse ! " << (element_exists("dav1ddec") ? "dav1ddec" : "av1dec");
  }
  out << " ! videoconvert ! video/x-raw,format=I420 ! " << sink_description;
  return out.str();
}

std::string decoder_caps(const CodecMedia& media) {
  if (media.codec == "h264") return "video/x-h264,stream-format=byte-stream,alignment=au";
  if (media.codec == "hevc") return "video/x-h265,stream-format=byte-stream,alignment=au";
  return "video/x-av1,stream-format=obu-stream,alignment=tu";
}

// Copies a decoded I420 sample into a pooled picture; empty on a mismatch.
PictureRef copy_sample(DecoderPipeline& pipeline, GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!caps) return {};
  if (caps != pipeline.caps) {
    if (!gst_video_info_from_caps(&pipeline.info, caps)) return {};
    if (pipeline.caps) gst_caps_unref(pipeline.caps);
    pipeline.caps = gst_caps_ref(caps);
  }
  return copy_i420(pipeline.info, gst_sample_get_buffer(sample), *pipeline.pool);
}

GstFlowReturn decoder_sample(GstAppSink* sink, gpointer user) {
  auto& pipeline = *static_cast<DecoderPipeline*>(user);
  try {
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (!sample) return GST_FLOW_OK;
    const std::uint64_t pts = GST_BUFFER_PTS(gst_sample_get_buffer(sample.get()));
    PictureRef picture = copy_sample(pipeline, sample.get());
    sample.reset();
    pipeline.owner->on_picture(picture, pts);
  } catch (...) {
  }
  return GST_FLOW_OK;
}

}  // namespace

GstDecoder::GstDecoder(PictureLedger& ledger, DecodedDelivery deliver)
    : ledger_(ledger), deliver_(std::move(deliver)) {
  ensure_gstreamer();
}

GstDecoder::~GstDecoder() { stop(); }

orv_webrtc_decoder_backend GstDecoder::backend() {
  orv_webrtc_decoder_backend backend{};
  backend.user = this;
  backend.start = &GstDecoder::start_cb;
  backend.decode = &GstDecoder::decode_cb;
  backend.stop = &GstDecoder::stop_cb;
  backend.reset = &GstDecoder::reset_cb;
  return backend;
}

int GstDecoder::start(const char* media_json, unsigned len) {
  const auto media = CodecMedia::parse(media_json, len);
  if (!media) return 0;
  std::lock_guard control(control_);
  media_ = *media;
  if (!build(*media)) return 0;
  counters_.started.fetch_add(1);
  return 1;
}

bool GstDecoder::build(const CodecMedia& media) {
  pipeline_.reset();
  auto pipeline = std::make_unique<DecoderPipeline>();
  pipeline->owner = this;
  pipeline->pool = std::make_unique<PicturePool>(media.width, media.height);
  if (!pipeline->launch(decoder_description(media), counters_)) return false;
  pipeline->set_source_caps(decoder_caps(media));
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &decoder_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(pipeline->sink.get()), &callbacks, pipeline.get(), nullptr);
  {
    std::lock_guard lock(pending_mutex_);
    for (Pending& pending : ring_) pending.used = false;
    next_sequence_ = 0;
    fps_ = media.fps;
    width_ = media.width;
    height_ = media.height;
  }
  if (!pipeline->play(counters_)) return false;
  pipeline_ = std::move(pipeline);
  failed_ = false;
  errors_seen_ = counters_.errors.load();
  return true;
}

int GstDecoder::decode(void* peer, const orv_webrtc_encoded& unit) {
  std::lock_guard control(control_);
  counters_.calls.fetch_add(1);
  if (unit.keyframe) counters_.keyframes.fetch_add(1);
  if (!unit.data || unit.size == 0) return -1;
  // A decoder that reported an error since the last unit (av1dec, once its
  // references are broken, fails every later frame) starts again at the next
  // key frame; until then units are refused, which makes the engine ask for
  // one.
  if (const auto errors = counters_.errors.load(); errors != errors_seen_) {
    errors_seen_ = errors;
    failed_ = true;
  }
  if (failed_ && (!unit.keyframe || !build(media_))) return -1;
  if (!pipeline_) return -1;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, unit.size, nullptr);
  gst_buffer_fill(buffer, 0, unit.data, unit.size);
  std::uint64_t sequence = 0;
  std::uint32_t fps = 0;
  {
    std::lock_guard lock(pending_mutex_);
    sequence = next_sequence_++;
    ring_[sequence % ring_size] = {sequence, true, peer, unit.rtp_timestamp, unit.timestamp_us, unit.epoch};
    fps = fps_;
  }
  GST_BUFFER_PTS(buffer) = pts_of(sequence, fps);
  GST_BUFFER_DTS(buffer) = pts_of(sequence, fps);
  GST_BUFFER_DURATION(buffer) = frame_duration(fps);
  if (!unit.keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  if (gst_app_src_push_buffer(GST_APP_SRC(pipeline_->source.get()), buffer) != GST_FLOW_OK) {
    std::lock_guard lock(pending_mutex_);
    ring_[sequence % ring_size].used = false;
    counters_.note_error("appsrc: push refused");
    failed_ = true;
    return -1;
  }
  return 1;
}

void GstDecoder::stop() {
  std::lock_guard control(control_);
  counters_.stopped.fetch_add(1);
  pipeline_.reset();  // joins the streaming threads
  std::lock_guard lock(pending_mutex_);
  for (Pending& pending : ring_) pending.used = false;
}

int GstDecoder::reset() {
  counters_.resets.fetch_add(1);
  return 1;
}

void GstDecoder::on_picture(const PictureRef& picture, std::uint64_t pts) {
  if (!picture) {
    counters_.note_error("decoder: picture not of the session's size or format");
    return;
  }
  Pending pending;
  bool found = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    std::lock_guard lock(pending_mutex_);
    if (const auto sequence = sequence_of(pts, fps_)) {
      Pending& slot = ring_[*sequence % ring_size];
      if (slot.used && slot.sequence == *sequence) {
        pending = slot;
        slot.used = false;
        found = true;
      }
    }
    width = width_;
    height = height_;
  }
  if (!found) {
    counters_.note_error("decoder: picture without a submitted unit, pts " + std::to_string(pts));
    return;
  }
  orv_webrtc_frame frame = ledger_.make_frame(picture, pending.timestamp_us, pending.rtp_timestamp, pending.epoch);
  frame.width = width;
  frame.height = height;
  counters_.count_delivery(deliver_(pending.peer, frame));
}

int GstDecoder::start_cb(void* user, const char* media_json, unsigned len) noexcept {
  try {
    return static_cast<GstDecoder*>(user)->start(media_json, len);
  } catch (...) {
    return 0;
  }
}

int GstDecoder::decode_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept {
  try {
    return unit ? static_cast<GstDecoder*>(user)->decode(peer, *unit) : -1;
  } catch (...) {
    return -1;
  }
}

void GstDecoder::stop_cb(void* user) noexcept {
  try {
    static_cast<GstDecoder*>(user)->stop();
  } catch (...) {
  }
}

int GstDecoder::reset_cb(void* user) noexcept {
  try {
    return static_cast<GstDecoder*>(user)->reset();
  } catch (...) {
    return 0;
  }
}

}  // namespace orv::test
