// Every stored bitstream is one key frame of its codec, profile, size and bit depth:
// a software decoder of this machine turns it into exactly one picture.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>

#include "samples.h"

namespace orv::video {
namespace {

// What one run of decode saw. The defaults mean that nothing arrived; size and depth come from the
// first picture, and error stays empty unless the pipeline could not be built or posted an error.
// The first test compares these values with the fields of the stored sample.
struct Decoded {
  int frames{0};
  int width{0};
  int height{0};
  unsigned depth{0};
  std::string profile;       // from the parser's caps
  bool key_frame{false};     // the parser saw a key frame
  std::string error;
};

// Sends the sample through a parser and a software decoder into an appsink, then collects
// pictures, the parser's caps and a bus error. The identity between parser and decoder only
// provides a named pad on which the parser's output caps can be read.
Decoded decode(const Sample& sample) {
  const char* caps = sample.codec == ORVVideoCodecAV1 ? "video/x-av1,stream-format=obu-stream,alignment=tu"
                     : sample.codec == ORVVideoCodecHEVC ? "video/x-h265,stream-format=byte-stream"
                                                         : "video/x-h264,stream-format=byte-stream";
  const char* chain = sample.codec == ORVVideoCodecAV1 ? "av1parse ! identity name=parsed ! av1dec"
                      : sample.codec == ORVVideoCodecHEVC ? "h265parse ! identity name=parsed ! avdec_h265"
                                                          : "h264parse ! identity name=parsed ! avdec_h264";
  // sync=false hands pictures over as soon as they are decoded instead of holding them for the
  // clock.
  const std::string text = std::string{"appsrc name=in format=time caps=\""} + caps + "\" ! " + chain +
                           " ! appsink name=out sync=false";
  Decoded result;
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(text.c_str(), &error);
  if (error != nullptr) {
    result.error = error->message;
    g_error_free(error);
    // gst_parse_launch can report an error and still return a partly built pipeline, so both have
    // to be released.
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return result;
  }
  GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
  GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  GstElement* parsed = gst_bin_get_by_name(GST_BIN(pipeline), "parsed");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buffer = gst_buffer_new_memdup(sample.bytes.data(), sample.bytes.size());
  GST_BUFFER_PTS(buffer) = 0;
  // Takes ownership of the buffer, so there is no unref here. Its bytes are a copy, and the sample
  // stays untouched.
  gst_app_src_push_buffer(GST_APP_SRC(in), buffer);
  // Makes the decoder give out a picture it may be holding back for later input, and lets the loop
  // below end.
  gst_app_src_end_of_stream(GST_APP_SRC(in));
  // Null comes at end of stream or after 20 seconds without a picture, so a stalled pipeline ends
  // the loop with the frames counted so far.
  while (GstSample* picture = gst_app_sink_try_pull_sample(GST_APP_SINK(out), 20 * GST_SECOND)) {
    GstVideoInfo info;
    // The count is compared before it is raised: only the first picture supplies size and depth,
    // later ones are just counted.
    if (result.frames++ == 0 && gst_video_info_from_caps(&info, gst_sample_get_caps(picture))) {
      result.width = GST_VIDEO_INFO_WIDTH(&info);
      result.height = GST_VIDEO_INFO_HEIGHT(&info);
      result.depth = GST_VIDEO_INFO_COMP_DEPTH(&info, 0);
    }
    gst_sample_unref(picture);
  }
  // Has to be read before the pipeline goes to NULL, because pads lose their caps when they are
  // deactivated. The profile string belongs to the caps and is copied before they are released.
  GstPad* pad = gst_element_get_static_pad(parsed, "src");
  if (GstCaps* current = gst_pad_get_current_caps(pad)) {
    if (const gchar* profile = gst_structure_get_string(gst_caps_get_structure(current, 0), "profile"))
      result.profile = profile;
    gst_caps_unref(current);
  }
  gst_object_unref(pad);
  GstBus* bus = gst_element_get_bus(pipeline);
  // Also before NULL, which flushes the pipeline's bus and would discard the error.
  if (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    GError* failure = nullptr;
    gst_message_parse_error(message, &failure, nullptr);
    result.error = failure != nullptr ? failure->message : "error";
    if (failure != nullptr) g_error_free(failure);
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  // Elements must be back in NULL before their last reference is dropped.
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(parsed);
  gst_object_unref(in);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return result;
}

std::string expected_profile(const Sample& s) {
  switch (s.codec) {
    // The high flag is tested before the bit depth, so a 10-bit sample reads as high-10 only
    // without that flag.
    case ORVVideoCodecH264: return s.high_profile ? "high" : s.bit_depth == 10 ? "high-10" : "constrained-baseline";
    case ORVVideoCodecHEVC: return s.bit_depth == 10 ? "main-10" : "main";
    case ORVVideoCodecAV1: return "main";
  }
  return "";
}

TEST(Samples, EachDecodesToOnePictureOfItsSizeAndDepth) {
  // The loop checks only samples that are present, so the fixed count catches one that went
  // missing.
  ASSERT_EQ(samples().size(), 48u);
  for (const Sample& s : samples()) {
    const std::string name = std::to_string(s.codec) + " " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                             " " + std::to_string(s.bit_depth) + (s.high_profile ? " high" : "");
    const Decoded decoded = decode(s);
    EXPECT_EQ(decoded.error, "") << name;
    EXPECT_EQ(decoded.frames, 1) << name;
    EXPECT_EQ(decoded.width, static_cast<int>(s.width)) << name;
    EXPECT_EQ(decoded.height, static_cast<int>(s.height)) << name;
    EXPECT_EQ(decoded.depth, s.bit_depth) << name;
    EXPECT_EQ(decoded.profile, expected_profile(s)) << name;
  }
}

// A key frame starts with its parameter sets: SPS for H.264, VPS for HEVC, and for AV1
// a temporal delimiter followed by the sequence header.
TEST(Samples, EachStartsWithItsParameterSets) {
  ASSERT_EQ(samples().size(), 48u);
  for (const Sample& s : samples()) {
    const auto& b = s.bytes;
    ASSERT_GT(b.size(), 8u);
    // The start code 00 00 01 has its 1 at index 2; the longer 00 00 00 01 has a 0 there.
    const size_t header = b[2] == 1 ? 3 : 4;  // Annex-B start code length
    switch (s.codec) {
      case ORVVideoCodecH264: {
        // With a four-byte start code, skipping a delimiter moves this from 4 to 10, the header
        // byte of the next unit. The low five bits of that byte are the unit type, 7 for an SPS.
        size_t at = header;
        if ((b[at] & 0x1F) == 9) at += 2 + 4;  // an access unit delimiter, then the next start code
        EXPECT_EQ(b[at] & 0x1F, 7) << s.width << "x" << s.height;
        break;
      }
      case ORVVideoCodecHEVC:
        // HEVC keeps the unit type in the six bits above the lowest one: 0x40 >> 1 = 32, a VPS.
        EXPECT_EQ((b[header] >> 1) & 0x3F, 32) << s.width << "x" << s.height;
        break;
      case ORVVideoCodecAV1:
        // The OBU type sits in four bits starting at bit 3: 0x12 gives 2. The delimiter is two
        // bytes, header and size, so the next header is at index 2, where 0x0A gives 1.
        EXPECT_EQ((b[0] >> 3) & 0x0F, 2) << "temporal delimiter";
        EXPECT_EQ((b[2] >> 3) & 0x0F, 1) << "sequence header";
        break;
    }
  }
}

}  // namespace
}  // namespace orv::video
