/*
 * Encodes one picture by running a short GStreamer pipeline to its end. The pixels go in as a
 * single buffer followed by end of stream, and the bus then reports completion or an error.
 * Failures come back as text, and the owning pointers and Stopped clean up on every return path.
 */
#include "orv/media/png_file.h"

#include <memory>
#include <mutex>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>


namespace orv::media {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct MessageUnref {
  void operator()(GstMessage* message) const { gst_message_unref(message); }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const { gst_caps_unref(caps); }
};
using ElementPtr = std::unique_ptr<GstElement, ObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, ObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, MessageUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

// Sets a pipeline to NULL before it is released.
struct Stopped {
  GstElement* pipeline;
  ~Stopped() { gst_element_set_state(pipeline, GST_STATE_NULL); }
};

constexpr GstClockTime png_limit = 5 * GST_SECOND;

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace

std::string write_png(const Picture& picture, const std::string& path) {
  ensure_gstreamer();
  GstVideoInfo info;
  gst_video_info_init(&info);
  if (!gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, picture.width(), picture.height())) {
    return "no I420 layout for this size";
  }
  // The pixels are copied below as one block, so the two layouts have to agree; the total size is
  // what is compared.
  if (GST_VIDEO_INFO_SIZE(&info) != picture.size()) return "the picture's layout is not GStreamer's I420 layout";

  ElementPtr pipeline(gst_pipeline_new("png"));
  if (!pipeline) return "no pipeline";
  // A new pipeline has a floating reference; sinking it gives the pointer the real one that
  // ObjectUnref later drops.
  if (g_object_is_floating(pipeline.get())) gst_object_ref_sink(pipeline.get());
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* encode = gst_element_factory_make("pngenc", nullptr);
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  if (!source || !convert || !encode || !sink) {
    // No bin owns these elements yet, so those that were created are sunk and released one by one.
    for (auto* element : {source, convert, encode, sink}) {
      if (element) gst_object_unref(gst_object_ref_sink(element));
    }
    return "missing GStreamer elements (appsrc, videoconvert, pngenc, filesink)";
  }
  gst_bin_add_many(GST_BIN(pipeline.get()), source, convert, encode, sink, nullptr);  // the bin owns them now
  if (!gst_element_link_many(source, convert, encode, sink, nullptr)) return "cannot link the PNG pipeline";
  // A rate of 0/1 stands for a variable frame rate in GStreamer caps, which suits a single
  // picture.
  info.fps_n = 0;
  info.fps_d = 1;
  const CapsPtr caps(gst_video_info_to_caps(&info));
  g_object_set(source, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
  g_object_set(sink, "location", path.c_str(), nullptr);

  // Declared after the pipeline pointer and so destroyed before it: elements must be in the NULL
  // state when their last reference goes.
  const Stopped stopped{pipeline.get()};
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return "the PNG pipeline does not start";
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, picture.size(), nullptr);
  // Copies the pixels, so the pipeline never reads the picture itself.
  gst_buffer_fill(buffer, 0, picture.data(), picture.size());
  GST_BUFFER_PTS(buffer) = 0;
  // The push takes over the buffer even when it is refused, so it must not be released here.
  if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) != GST_FLOW_OK) return "the picture was refused";
  // Without end of stream no EOS message would arrive, and the wait below would last until its
  // limit.
  gst_app_src_end_of_stream(GST_APP_SRC(source));

  const BusPtr bus(gst_element_get_bus(pipeline.get()));
  // Other messages are dropped while waiting; null means that the time ran out.
  const MessagePtr message(gst_bus_timed_pop_filtered(
      bus.get(), png_limit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  if (!message) return "the PNG pipeline did not finish within 5 s";
  if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message.get(), &error, nullptr);
    // Copied into a string first, because the error that owns the message is freed next.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return "PNG pipeline: " + text;
  }
  return {};
}

}  // namespace orv::media
