/*
 * Builds, runs and takes down a GStreamer pipeline from its text, and maps sequence numbers to
 * timestamps and back. A Pipeline is launched first, which finds its two ends and routes bus
 * errors to the codec record; only then can caps be set, play be called and buffers be pushed.
 * halt ends it and also runs from the destructor. The record is kept by pointer, so it must
 * outlive the pipeline.
 */
#include "pipeline.h"

#include <mutex>

#include <gst/app/gstappsrc.h>

namespace orv::gst {

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  });
}

FactoryPtr find_factory(const std::string& name) {
  ensure_gstreamer();
  return FactoryPtr(gst_element_factory_find(name.c_str()));
}

namespace {

// Records pipeline errors from whichever thread posts them; every message is
// dropped so nothing accumulates on the bus.
GstBusSyncReply note_bus_message(GstBus*, GstMessage* message, gpointer user) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message, &error, &debug);
    // GStreamer calls this from C code, which an exception must not cross; a failed allocation
    // only loses the text.
    try {
      std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + (error ? error->message : "?");
      static_cast<CodecRecord*>(user)->note_error(text);
    } catch (...) {
    }
    if (error) g_error_free(error);
    g_free(debug);
  }
  return GST_BUS_DROP;
}

}  // namespace

Pipeline::~Pipeline() { halt(); }

void Pipeline::halt() {
  if (!pipeline_) return;
  // NULL comes first because it stops the streaming threads; after that none of them is using the
  // elements or the record behind the bus handler.
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  GstBus* bus = gst_element_get_bus(pipeline_.get());
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  source_.reset();
  sink_.reset();
  pipeline_.reset();
}

bool Pipeline::launch(const std::string& description, CodecRecord& record) {
  ensure_gstreamer();
  record_ = &record;
  GError* error = nullptr;
  GstElement* made = gst_parse_launch_full(description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error);
  // gst_parse_launch_full may hand back a floating reference; sinking it gives pipeline_ one of
  // its own to drop.
  if (made && g_object_is_floating(made)) gst_object_ref_sink(made);
  pipeline_.reset(made);
  if (error) {
    record.note_error(std::string("pipeline: ") + error->message);
    g_error_free(error);
    pipeline_.reset();
    return false;
  }
  if (!pipeline_ || !GST_IS_BIN(pipeline_.get())) {
    record.note_error("pipeline: not made");
    pipeline_.reset();
    return false;
  }
  GstBus* bus = gst_element_get_bus(pipeline_.get());
  gst_bus_set_sync_handler(bus, &note_bus_message, &record, nullptr);
  gst_object_unref(bus);
  source_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "src"));
  sink_.reset(gst_bin_get_by_name(GST_BIN(pipeline_.get()), "sink"));
  if (!source_ || !sink_) {
    record.note_error("pipeline: no appsrc or appsink");
    return false;
  }
  return true;
}

bool Pipeline::play() {
  const std::uint64_t errors = record_->errors.load();
  // A change still unfinished after 5 seconds reads as ASYNC, not SUCCESS, and so fails as well.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
      gst_element_get_state(pipeline_.get(), nullptr, nullptr, 5 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
    // The bus handler has usually said why; keep that text.
    if (record_->errors.load() == errors) record_->note_error("pipeline: cannot play");
    return false;
  }
  return true;
}

void Pipeline::set_source_caps(const std::string& caps_text) {
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  g_object_set(source_.get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
}

bool Pipeline::push(GstBuffer* buffer) {
  return gst_app_src_push_buffer(GST_APP_SRC(source_.get()), buffer) == GST_FLOW_OK;
}

// The result carries a new reference that the caller must drop, unlike source() and sink(), which
// lend theirs.
GstElement* Pipeline::element(const char* name) const {
  return pipeline_ ? gst_bin_get_by_name(GST_BIN(pipeline_.get()), name) : nullptr;
}

namespace {
constexpr std::uint64_t pts_base = 1000ull * 3600 * GST_SECOND;
}  // namespace

std::uint64_t frame_duration(std::uint32_t fps) { return gst_util_uint64_scale_ceil(1, GST_SECOND, fps); }

std::uint64_t pts_of(std::uint64_t sequence, std::uint32_t fps) {
  return pts_base + gst_util_uint64_scale_ceil(sequence, GST_SECOND, fps);
}

std::optional<std::uint64_t> sequence_of(std::uint64_t pts, std::uint32_t fps) {
  if (fps == 0 || pts == GST_CLOCK_TIME_NONE || pts < pts_base) return std::nullopt;
  // Rounding down undoes the rounding up in pts_of. At 30 fps sequence 1 lies 33333334 ns past the
  // base, and 33333334 * 30 / 10^9 gives 1; a time cut to 33333333 would give 0.
  return gst_util_uint64_scale(pts - pts_base, fps, GST_SECOND);
}

// A name other than the two tested counts as AV1; MediaProfile::parse admits no fourth codec.
std::string codec_caps(const std::string& codec) {
  if (codec == "h264") return "video/x-h264,stream-format=byte-stream,alignment=au";
  if (codec == "hevc") return "video/x-h265,stream-format=byte-stream,alignment=au";
  return "video/x-av1,stream-format=obu-stream,alignment=tu";
}

std::string codec_parser(const std::string& codec) {
  if (codec == "h264") return "h264parse config-interval=-1";
  if (codec == "hevc") return "h265parse config-interval=-1";
  return "av1parse";
}

}  // namespace orv::gst
