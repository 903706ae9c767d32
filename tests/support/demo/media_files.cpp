#include "media_files.h"

#include <fstream>
#include <memory>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "gst_codecs.h"

namespace orv::demo {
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

}  // namespace

std::string write_png(const orv::test::Picture& picture, const std::string& path) {
  orv::test::ensure_gstreamer();
  GstVideoInfo info;
  gst_video_info_init(&info);
  if (!gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, picture.width(), picture.height())) {
    return "no I420 layout for this size";
  }
  if (GST_VIDEO_INFO_SIZE(&info) != picture.size()) return "the picture's layout is not GStreamer's I420 layout";

  ElementPtr pipeline(gst_pipeline_new("png"));
  if (!pipeline) return "no pipeline";
  if (g_object_is_floating(pipeline.get())) gst_object_ref_sink(pipeline.get());
  GstElement* source = gst_element_factory_make("appsrc", nullptr);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  GstElement* encode = gst_element_factory_make("pngenc", nullptr);
  GstElement* sink = gst_element_factory_make("filesink", nullptr);
  if (!source || !convert || !encode || !sink) {
    for (auto* element : {source, convert, encode, sink}) {
      if (element) gst_object_unref(gst_object_ref_sink(element));
    }
    return "missing GStreamer elements (appsrc, videoconvert, pngenc, filesink)";
  }
  gst_bin_add_many(GST_BIN(pipeline.get()), source, convert, encode, sink, nullptr);  // the bin owns them now
  if (!gst_element_link_many(source, convert, encode, sink, nullptr)) return "cannot link the PNG pipeline";
  info.fps_n = 0;
  info.fps_d = 1;
  const CapsPtr caps(gst_video_info_to_caps(&info));
  g_object_set(source, "caps", caps.get(), "format", GST_FORMAT_TIME, nullptr);
  g_object_set(sink, "location", path.c_str(), nullptr);

  const Stopped stopped{pipeline.get()};
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return "the PNG pipeline does not start";
  }
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, picture.size(), nullptr);
  gst_buffer_fill(buffer, 0, picture.data(), picture.size());
  GST_BUFFER_PTS(buffer) = 0;
  if (gst_app_src_push_buffer(GST_APP_SRC(source), buffer) != GST_FLOW_OK) return "the picture was refused";
  gst_app_src_end_of_stream(GST_APP_SRC(source));

  const BusPtr bus(gst_element_get_bus(pipeline.get()));
  const MessagePtr message(gst_bus_timed_pop_filtered(
      bus.get(), png_limit, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  if (!message) return "the PNG pipeline did not finish within 5 s";
  if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message.get(), &error, nullptr);
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return "PNG pipeline: " + text;
  }
  return {};
}

std::string write_wav(std::span<const std::int16_t> pcm, const std::string& path) {
  constexpr std::uint32_t rate = 48000;
  constexpr std::uint16_t channels = 2;
  constexpr std::uint16_t bits = 16;
  const auto data_bytes = static_cast<std::uint32_t>(pcm.size() * sizeof(std::int16_t));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return "cannot open " + path;
  // WAV is little-endian; write every field byte by byte.
  const auto u32 = [&](std::uint32_t v) {
    const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.write(b, 4);
  };
  const auto u16 = [&](std::uint16_t v) {
    const char b[2] = {char(v & 0xff), char((v >> 8) & 0xff)};
    out.write(b, 2);
  };
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  u32(rate * channels * bits / 8);
  u16(channels * bits / 8);
  u16(bits);
  out.write("data", 4);
  u32(data_bytes);
  for (const auto sample : pcm) u16(static_cast<std::uint16_t>(sample));
  out.close();
  if (!out) return "cannot write " + path;
  return {};
}

}  // namespace orv::demo
