// Registry queries against the real plugins and the stand-in hardware elements
// registered in main.cpp.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <memory>

#include "orv/video/gst.h"

namespace orv::video {
namespace {

// Drops one reference when a unique_ptr lets go, so a failed ASSERT that leaves a test early still
// releases what make and factory returned. Elements and factories are both GstObjects, so one
// deleter serves both. unique_ptr skips the deleter for null, so a lookup that found nothing needs
// no special case.
struct Unref {
  void operator()(gpointer object) const { gst_object_unref(object); }
};

std::unique_ptr<GstElement, Unref> make(const char* name) {
  GstElement* element = gst_element_factory_make(name, nullptr);
  // A new element comes with a floating reference. Sinking it turns that into the one owned
  // reference Unref gives back. Null means the factory is missing and must not reach this call.
  if (element != nullptr) gst_object_ref_sink(element);
  return std::unique_ptr<GstElement, Unref>{element};
}

std::unique_ptr<GstElementFactory, Unref> factory(const char* name) {
  // The find call returns a full reference or null, so unlike in make there is nothing to sink.
  return std::unique_ptr<GstElementFactory, Unref>{gst_element_factory_find(name)};
}

TEST(Hardware, FollowsTheFactoryClass) {
  // The name is no guide: vasofth264dec begins like the VA elements but must count as software, so
  // a check by prefix would fail here.
  const struct {
    const char* name;
    bool hardware;
  } cases[] = {{"vah264dec", true}, {"vah264enc", true}, {"nvh264dec", true}, {"vasofth264dec", false},
               {"x264enc", false}, {"avdec_h264", false}, {"av1dec", false}};
  for (const auto& c : cases) {
    const auto f = factory(c.name);
    // Stops before a null factory would reach gst::hardware, and names the element that is not
    // registered.
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(gst::hardware(f.get()), c.hardware) << c.name;
  }
}

TEST(DeviceId, ReadsPathsThenCudaIds) {
  // An empty id is the answer both for an element with no device property and for a CUDA id of -1,
  // so the result does not tell the two apart.
  const struct {
    const char* element;
    const char* id;
  } cases[] = {
      {"vah264dec", "/dev/dri/renderD128"},            // device-path
      {"varenderD129h264dec", "/dev/dri/renderD129"},
      {"varenderD130h264dec", "/dev/dri/renderD130"},  // render-device-path only
      {"nvh264dec", "cuda:3"},                          // unsigned cuda-device-id
      {"nvav1dec", "cuda:2"},                           // signed, not negative
      {"nvh265dec", ""},                                // signed -1: no device chosen
      {"vah265enc", "cuda:5"},                          // an empty path falls through to the CUDA id
      {"vaav1dec", ""},                                 // no device property at all
      {"x264enc", ""},
  };
  for (const auto& c : cases) {
    const auto element = make(c.element);
    ASSERT_TRUE(element) << c.element;
    EXPECT_EQ(gst::device_id(element.get()), c.id) << c.element;
  }
}

TEST(Factories, ExpandsANameIntoItsPluginsSiblings) {
  using Names = std::vector<std::string>;
  // Lists are compared in order. Asking for varenderD130h264dec gives the same sequence as asking
  // for vah264dec, so the queried name is not moved to the front.
  const struct {
    const char* name;
    ORVVideoCodec codec;
    ORVCodecOperation operation;
    Names expected;
  } cases[] = {
      // Same plugin and class, H.264 input: not the software one, not HEVC, not the other plugin's.
      {"vah264dec", ORVVideoCodecH264, ORVCodecOperationDecode,
       {"vah264dec", "varenderD129h264dec", "varenderD130h264dec"}},
      {"varenderD130h264dec", ORVVideoCodecH264, ORVCodecOperationDecode,
       {"vah264dec", "varenderD129h264dec", "varenderD130h264dec"}},
      {"nvh264dec", ORVVideoCodecH264, ORVCodecOperationDecode, {"nvh264dec"}},
      {"vah265dec", ORVVideoCodecHEVC, ORVCodecOperationDecode, {"vah265dec"}},
      // The name itself is always listed, even for a codec it does not take.
      {"vah264dec", ORVVideoCodecHEVC, ORVCodecOperationDecode, {"vah264dec", "vah265dec"}},
      {"vah264enc", ORVVideoCodecH264, ORVCodecOperationEncode, {"qsvh264enc", "vah264enc"}},
      {"vasofth264dec", ORVVideoCodecH264, ORVCodecOperationDecode, {"vasofth264dec"}},
      {"avdec_h264", ORVVideoCodecH264, ORVCodecOperationDecode, {"avdec_h264"}},
      {"vaapih264dec", ORVVideoCodecH264, ORVCodecOperationDecode, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gst::factories(c.name, c.codec, c.operation), c.expected) << c.name << " " << c.codec;
  }
}

TEST(ElementDescription, TunesOnlyThePropertiesAnElementHas) {
  // The bitrate is no multiple of 1000, which makes the unit visible: x264enc, x265enc and
  // vah264enc get 20000999 / 1000 = 20000 with the remainder dropped, while av1enc gets the full
  // 20000999.
  const ORVCodecProfile profile{1920, 1080, 60, 8, 20000999, true, false, false};
  const struct {
    const char* name;
    const char* description;
  } cases[] = {
      {"x264enc", "x264enc bitrate=20000 bframes=0 rc-lookahead=0 tune=zerolatency speed-preset=ultrafast "
                  "bframes=0 byte-stream=true aud=true"},
      {"av1enc", "av1enc target-bitrate=20000999"},
      {"x265enc", "x265enc bitrate=20000"},
      {"vah264enc", "vah264enc bitrate=20000"},
      {"vaav1enc", "vaav1enc"},
  };
  for (const auto& c : cases) {
    const auto f = factory(c.name);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(gst::element_description(f.get(), profile), c.description);
  }
}

TEST(RateControl, ListsHardwareEncodersWhoseBitrateChangesWhilePlaying) {
  const auto entry = [](const char* backend, bool hardware, ORVCodecOperation operation) {
    Capability c;
    c.backend = backend;
    c.hardware = hardware;
    c.operation = operation;
    c.support = support_unknown;  // support does not matter
    return c;
  };
  // The result follows matrix order, with a repeated name kept at its first place. nvh264enc is
  // expected between the two VA encoders, so a sorted list would fail.
  const Matrix matrix{
      entry("vah265enc", true, ORVCodecOperationEncode),    // mutable bitrate
      entry("x264enc", false, ORVCodecOperationEncode),     // software
      entry("qsvh264enc", true, ORVCodecOperationEncode),   // bitrate fixed once playing
      entry("vaav1enc", true, ORVCodecOperationEncode),     // no bitrate property
      entry("vah264dec", true, ORVCodecOperationDecode),    // a decoder
      entry("nvh264enc", true, ORVCodecOperationEncode),    // mutable bitrate
      entry("vah265enc", true, ORVCodecOperationEncode),    // listed once
      entry("vah264enc", true, ORVCodecOperationEncode),
      entry("nvcudah264enc", true, ORVCodecOperationEncode),  // not one of the twelve names
  };
  EXPECT_EQ(gst::rate_control(matrix), (std::vector<std::string>{"vah265enc", "nvh264enc", "vah264enc"}));
  EXPECT_TRUE(gst::rate_control({}).empty());
}

TEST(FrameTimeReference, NamesTheTwoMetasAndKeepsThem) {
  GstCaps* capture = gst::frame_time_reference(false);
  GstCaps* encoder = gst::frame_time_reference(true);
  EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(capture, 0)), "timestamp/x-orv-capture-monotonic");
  EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(encoder, 0)), "timestamp/x-orv-encoder-monotonic");
  // Compares pointers, not caps contents: a second call must hand out the very same object. The
  // test therefore unrefs neither.
  EXPECT_EQ(gst::frame_time_reference(false), capture);
  EXPECT_EQ(gst::frame_time_reference(true), encoder);
}

}  // namespace
}  // namespace orv::video
