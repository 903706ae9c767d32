/*
 * Turns encoded units into delivered pictures through a GStreamer pipeline. `decode` numbers each
 * unit, parks its peer and timestamps in `pending_` and pushes its bytes with a PTS made from the
 * number; `on_sample`, on a streaming thread, turns the PTS back into the number to find them
 * again. `control_` serialises start, decode and stop, while `pending_mutex_` guards what they
 * share with the streaming thread. Errors from either side raise one counter, which `decode`
 * compares with the last value it saw to decide on a restart.
 */
#include "decoder.h"

#include <sstream>
#include <stdexcept>

#include <gst/app/gstappsink.h>

#include "picture_handover.h"
#include "pipeline.h"

namespace orv::gst {

// The pipeline together with the state its sample callback needs. It holds a reference on `caps`,
// given back only once the streaming threads have halted.
class DecoderPipeline : public Pipeline {
 public:
  Decoder* owner = nullptr;
  // Streaming thread only: the caps of the last sample and their layout.
  GstCaps* caps = nullptr;
  GstVideoInfo info{};

  ~DecoderPipeline() {
    // Streaming threads stop first (the base destructor would be too late for
    // the members the sample callback uses).
    halt();
    if (caps) gst_caps_unref(caps);
  }
};

namespace {

// Exceptions must not unwind into GStreamer's C code, so they end here. The flow stays OK even
// then, so one failed picture does not stop the stream.
GstFlowReturn decoder_sample(GstAppSink* sink, gpointer user) {
  auto& pipeline = *static_cast<DecoderPipeline*>(user);
  try {
    SamplePtr sample(gst_app_sink_pull_sample(sink));
    if (sample) pipeline.owner->on_sample(pipeline, sample.get());
  } catch (...) {
  }
  return GST_FLOW_OK;
}

}  // namespace

// Null strings become empty ones before the request is checked. A throw here makes the create call
// answer null with this text.
Decoder::Decoder(const orv_gst_decoder_config& config)
    : request_{config.element ? config.element : "", config.probe_report ? config.probe_report : ""},
      format_(config.format),
      user_(config.user),
      deliver_(config.deliver) {
  ensure_gstreamer();
  if (!format_name(format_)) throw std::invalid_argument("unknown picture format " + std::to_string(format_));
  if (const auto problem = request_problem(request_, false)) throw std::invalid_argument(*problem);
}

Decoder::~Decoder() { stop(); }

// The profile is parsed before anything is touched, so a bad one leaves a running pipeline as it
// was. `media_` is kept because `decode` rebuilds from it after an error.
int Decoder::start(const char* media_json, unsigned len) {
  const auto media = MediaProfile::parse(media_json, len);
  if (!media) {
    record_.note_refusal("the media profile is not one this decoder takes");
    return 0;
  }
  std::lock_guard control(control_);
  media_ = *media;
  return build(*media) ? 1 : 0;
}

// Called with `control_` held. The old pipeline goes first, which ends its streaming threads;
// otherwise a late picture could be matched to a new unit, as the numbers start again at 0. On
// failure `pipeline_` stays null.
bool Decoder::build(const MediaProfile& media) {
  pipeline_.reset();
  std::string error;
  const auto element = choose_decoder(request_, media, error);
  if (!element) {
    record_.note_refusal(error);
    return false;
  }
  record_.set_element(element->factory);
  auto pipeline = std::make_unique<DecoderPipeline>();
  pipeline->owner = this;
  std::ostringstream description;
  description << source_description << " ! " << codec_parser(media.codec) << " ! " << element->description
              << " ! videoconvert ! video/x-raw,format=" << format_name(format_) << " ! " << sink_description;
  if (!pipeline->launch(description.str(), record_)) return false;
  pipeline->set_source_caps(codec_caps(media.codec));
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = &decoder_sample;
  gst_app_sink_set_callbacks(GST_APP_SINK(pipeline->sink()), &callbacks, pipeline.get(), nullptr);
  {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
    next_sequence_ = 0;
    fps_ = media.fps;
    width_ = media.width;
    height_ = media.height;
  }
  if (!pipeline->play()) {
    // The old text is read while the argument is being built, before note_refusal takes the
    // record's mutex and overwrites it.
    record_.note_refusal("element " + element->factory + " failed to start: " + record_.last_error());
    return false;
  }
  pipeline_ = std::move(pipeline);
  failed_ = false;
  // Earlier errors are not held against the new pipeline: with the counter at 3 now, only a fourth
  // error makes `decode` give up on it.
  errors_seen_ = record_.errors.load();
  return true;
}

int Decoder::decode(void* peer, const orv_webrtc_encoded& unit) {
  std::lock_guard control(control_);
  if (!unit.data || unit.size == 0) return -1;
  // A decoder that reported an error since the last unit (av1dec, once its
  // references are broken, fails every later frame) starts again at the next
  // key frame; until then units are refused, which makes the engine ask for
  // one.
  if (const auto errors = record_.errors.load(); errors != errors_seen_) {
    // Errors noted by `on_sample` count here too, so a picture of the wrong size also leads to a
    // restart.
    errors_seen_ = errors;
    failed_ = true;
  }
  if (failed_) {
    if (!unit.keyframe) {
      record_.dropped.fetch_add(1);
      return -1;
    }
    record_.restarts.fetch_add(1);
    // A failed build leaves `failed_` set, so the next key frame tries again; the restart is
    // counted either way.
    if (!build(media_)) return -1;
  }
  if (!pipeline_) return -1;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, unit.size, nullptr);
  // The bytes are copied, so the caller's unit is needed only for the duration of this call.
  gst_buffer_fill(buffer, 0, unit.data, unit.size);
  std::uint64_t sequence = 0;
  std::uint32_t fps = 0;
  {
    std::lock_guard lock(pending_mutex_);
    sequence = next_sequence_++;
    // Filled in before the push, because the picture may reach `on_sample` before the push
    // returns.
    pending_.slot(sequence) = {sequence, true, peer, unit.rtp_timestamp, unit.timestamp_us, unit.epoch, false};
    fps = fps_;
  }
  GST_BUFFER_PTS(buffer) = pts_of(sequence, fps);
  GST_BUFFER_DTS(buffer) = pts_of(sequence, fps);
  GST_BUFFER_DURATION(buffer) = frame_duration(fps);
  if (!unit.keyframe) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  // No picture will come for a refused unit, so its slot is freed, and decoding resumes only with
  // a key frame.
  if (!pipeline_->push(buffer)) {
    std::lock_guard lock(pending_mutex_);
    pending_.slot(sequence).used = false;
    record_.note_error("appsrc: push refused");
    failed_ = true;
    return -1;
  }
  record_.units.fetch_add(1);
  if (unit.keyframe) record_.keyframes.fetch_add(1);
  return 1;
}

// `pending_mutex_` is taken only after the join: `on_sample` needs it, and joining a thread
// blocked on it would never end.
void Decoder::stop() {
  std::lock_guard control(control_);
  pipeline_.reset();  // joins the streaming threads
  std::lock_guard lock(pending_mutex_);
  pending_.clear();
}

// Nothing is done: the pipeline and the waiting units stay as they are, and success is reported.
int Decoder::reset() { return 1; }

// Runs without `control_`, which `stop` holds while it waits for this thread. A receiver must
// therefore not call start, decode or stop from within a delivery.
void Decoder::on_sample(DecoderPipeline& pipeline, GstSample* sample) {
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  if (!caps || !buffer) return;
  // Comparing pointers is enough because the pipeline holds a reference on the caps it last saw,
  // so their address cannot be reused for others.
  if (caps != pipeline.caps) {
    if (!gst_video_info_from_caps(&pipeline.info, caps)) {
      record_.note_error("decoder: output caps without a video layout");
      return;
    }
    if (pipeline.caps) gst_caps_unref(pipeline.caps);
    pipeline.caps = gst_caps_ref(caps);
  }
  const std::uint64_t pts = GST_BUFFER_PTS(buffer);
  PendingUnit pending;
  bool found = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    std::lock_guard lock(pending_mutex_);
    if (const auto sequence = sequence_of(pts, fps_)) {
      if (PendingUnit* unit = pending_.find(*sequence)) {
        // The entry is copied out so that the delivery below runs without the lock and `decode`
        // can go on queueing.
        pending = *unit;
        unit->used = false;
        found = true;
      }
    }
    width = width_;
    height = height_;
  }
  if (!found) {
    record_.note_error("decoder: picture without a submitted unit, pts " + std::to_string(pts));
    return;
  }
  // The size must match exactly: in a 1280x720 session a 1280x736 picture is refused and counted
  // as an error.
  if (static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&pipeline.info)) != width ||
      static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&pipeline.info)) != height) {
    record_.note_error("decoder: picture not of the session's size");
    return;
  }
  DecodedPicture* picture = DecodedPicture::map(pipeline.info, buffer, format_);
  if (!picture) {
    record_.note_error("decoder: picture not of the session's format");
    return;
  }
  const orv_webrtc_frame frame = picture->frame(pending.timestamp_us, pending.rtp_timestamp, pending.epoch);
  int result = 0;
  // The maker's reference must go on this path too; the rethrown exception ends in
  // `decoder_sample`.
  try {
    result = deliver_ ? deliver_(user_, pending.peer, &frame) : orv_webrtc_decoded_frame(pending.peer, &frame);
  } catch (...) {
    DecodedPicture::release(picture);
    throw;
  }
  DecodedPicture::release(picture);  // the maker's reference; the receiver retained what it keeps
  // A picture the receiver refuses counts both here and in `refused`.
  record_.pictures.fetch_add(1);
  if (result != 1) record_.refused.fetch_add(1);
}

namespace {

Decoder* decoder_of(void* user) { return static_cast<Decoder*>(user); }

// An exception becomes the answer 0, with its text kept for orv_gst_decoder_error.
int start_cb(void* user, const char* media_json, unsigned len) noexcept {
  try {
    return decoder_of(user)->start(media_json, len);
  } catch (const std::exception& error) {
    decoder_of(user)->record().note_refusal(error.what());
    return 0;
  } catch (...) {
    return 0;
  }
}

int decode_cb(void* user, void* peer, const orv_webrtc_encoded* unit) noexcept {
  try {
    return unit ? decoder_of(user)->decode(peer, *unit) : -1;
  } catch (...) {
    return -1;
  }
}

void stop_cb(void* user) noexcept {
  try {
    decoder_of(user)->stop();
  } catch (...) {
  }
}

int reset_cb(void* user) noexcept {
  try {
    return decoder_of(user)->reset();
  } catch (...) {
    return 0;
  }
}

}  // namespace

// The record carries a bare pointer to this object, so the Decoder must stay at its address while
// the engine may call it.
orv_webrtc_decoder_backend Decoder::backend() {
  orv_webrtc_decoder_backend backend{};
  backend.user = this;
  backend.start = &start_cb;
  backend.decode = &decode_cb;
  backend.stop = &stop_cb;
  backend.reset = &reset_cb;
  return backend;
}

}  // namespace orv::gst
