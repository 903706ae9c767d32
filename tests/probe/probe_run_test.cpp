// Single probes of real software codecs and stand-in hardware elements, and the
// outcomes that need no pipeline at all.
#include <gtest/gtest.h>

#include <chrono>

#include "orv/video/gst.h"

namespace orv::video {
namespace {

using Clock = std::chrono::steady_clock;
// Compared in full with the probe's reason, so a change of wording there has to be made here as
// well.
constexpr const char* accepted = "Native pipeline accepted this profile and produced frames without reordering";
constexpr const char* no_frame = "No complete native frame within the probe deadline";

// 10 fps leaves 200 ms for the two frames after the first, so a busy machine still counts as real time.
ORVCodecProfile small(uint32_t depth = 8, bool hdr = false, bool chroma444 = false) {
  return ORVCodecProfile{640, 360, 10, depth, 2000000, true, hdr, chroma444};
}

// The three seconds start when this is called. The encoder and decoder tests call it inside their
// loops, so each case gets a full budget. The table in OutcomesDecidedBeforeAnyFrame calls it
// while being built, so its rows share roughly one budget.
gst::Deadline soon() { return Clock::now() + std::chrono::seconds{3}; }

std::string description(const char* name, const ORVCodecProfile& profile) {
  GstElementFactory* factory = gst_element_factory_find(name);
  // Without the plugin the bare name is used, so the test goes on and fails on the probe's own
  // verdict rather than on a null factory.
  if (factory == nullptr) return name;
  std::string text = gst::element_description(factory, profile);
  // gst_element_factory_find returns a reference that has to be released here. The text is a
  // separate string and outlives it.
  gst_object_unref(factory);
  return text;
}

// The parts of a Capability that differ between cases. The validated mask is left out because
// expect() derives it from support.
struct Expected {
  int32_t support;
  const char* reason;
  // "cpu" for a software backend, and empty when no device was identified or the probe stopped
  // before finding one.
  const char* gpu_id;
  bool hardware;
};

void expect(const Capability& c, const Expected& e, const std::string& name) {
  // The reason is printed along with a wrong verdict, as it usually explains it.
  EXPECT_EQ(c.support, e.support) << name << ": " << c.reason;
  EXPECT_EQ(c.reason, e.reason) << name;
  EXPECT_EQ(c.gpu_id, e.gpu_id) << name;
  EXPECT_EQ(c.hardware, e.hardware) << name;
  // All or nothing: a supported result must carry the complete mask, and any other verdict must
  // carry none of it.
  EXPECT_EQ(c.validated, e.support == support_supported ? validated_all : 0u) << name;
}

// Runs real encodes within the deadline, natively and for RTP. The vah265enc row expects cuda:5
// although the other va encoders report a render node, so the device has to come from the element
// itself and not from the prefix of its name.
TEST(ProbeEncoder, ProvesEncodersThatKeepTheFrameTimes) {
  const struct {
    const char* name;
    ORVVideoCodec codec;
    bool rtp;
    Expected expected;
  } cases[] = {
      {"x264enc", ORVVideoCodecH264, false, {support_supported, accepted, "cpu", false}},
      {"x264enc", ORVVideoCodecH264, true, {support_supported, accepted, "cpu", false}},
      {"vah264enc", ORVVideoCodecH264, false, {support_supported, accepted, "/dev/dri/renderD128", true}},
      {"vah264enc", ORVVideoCodecH264, true, {support_supported, accepted, "/dev/dri/renderD128", true}},
      {"nvh264enc", ORVVideoCodecH264, false, {support_supported, accepted, "cuda:0", true}},
      {"vah265enc", ORVVideoCodecHEVC, false, {support_supported, accepted, "cuda:5", true}},
      {"vaav1enc", ORVVideoCodecAV1, false, {support_supported, accepted, "/dev/dri/renderD128", true}},
  };
  for (const auto& c : cases) {
    const ORVCodecProfile profile = small();
    // x264enc is the only software encoder in the table. It is fed I420, the hardware ones NV12.
    const bool software = std::string_view{c.name} == "x264enc";
    const Capability result = gst::probe_encoder(c.name, description(c.name, profile), software ? "I420" : "NV12",
                                                 c.codec, soon(), profile, c.rtp);
    // x264enc and vah264enc appear twice, so the label has to tell the RTP case apart.
    const std::string label = std::string{c.name} + (c.rtp ? " rtp" : "");
    expect(result, c.expected, label);
    // At this level both fields hold the same text, "cpu" included. The program's report differs:
    // there a software row shows "CPU" as gpu and "cpu" as gpuId.
    EXPECT_EQ(result.gpu, result.gpu_id) << label;
    EXPECT_EQ(result.backend, c.name);
    EXPECT_EQ(result.operation, ORVCodecOperationEncode);
    EXPECT_EQ(result.codec, c.codec);
  }
}

// The refusal depends on the profile alone: 10 bits, HDR or 4:4:4 is enough, for software and
// hardware alike. The device id stays empty even for x264enc, yet the hardware flag is already
// right.
TEST(ProbeEncoder, RefusesFormatsTheHostCannotFeed) {
  const struct {
    const char* name;
    const char* backend;
    ORVCodecProfile profile;
    bool hardware;
  } cases[] = {{"10-bit", "x264enc", small(10), false},
               {"HDR", "vah264enc", small(10, true), true},
               {"4:4:4", "x264enc", small(8, false, true), false},
               {"4:4:4 hardware", "vah264enc", small(8, false, true), true}};
  for (const auto& c : cases) {
    const Capability result =
        gst::probe_encoder(c.backend, c.backend, "I420", ORVVideoCodecH264, soon(), c.profile, false);
    expect(result, {support_unsupported, "Requested format is not implemented by the Host input path", "", c.hardware},
           c.name);
    EXPECT_EQ(result.backend, c.backend);
  }
}

// Decoders are fed the stored samples, so unlike the encoders they can prove 10-bit and HDR
// profiles. A decoder that delivers pictures without naming its device ends as unknown, not as
// supported. The 1366x768 row has no sample and therefore uses up its wait before it returns.
TEST(ProbeDecoder, ProvesDecodersOnTheStoredSamples) {
  const struct {
    const char* name;
    ORVVideoCodec codec;
    ORVCodecProfile profile;
    bool rtp;
    Expected expected;
  } cases[] = {
      {"avdec_h264", ORVVideoCodecH264, small(), false, {support_supported, accepted, "cpu", false}},
      {"avdec_h264", ORVVideoCodecH264, small(), true, {support_supported, accepted, "cpu", false}},
      {"avdec_h264", ORVVideoCodecH264, small(10), false, {support_supported, accepted, "cpu", false}},
      {"avdec_h265", ORVVideoCodecHEVC, small(10, true), false, {support_supported, accepted, "cpu", false}},
      {"av1dec", ORVVideoCodecAV1, small(), false, {support_supported, accepted, "cpu", false}},
      {"av1dec", ORVVideoCodecAV1, small(10), false, {support_supported, accepted, "cpu", false}},
      {"vah264dec", ORVVideoCodecH264, small(), false, {support_supported, accepted, "/dev/dri/renderD128", true}},
      {"nvh264dec", ORVVideoCodecH264, small(10), false, {support_supported, accepted, "cuda:3", true}},
      // Pictures came, but the element never said which device made them.
      {"vaav1dec", ORVVideoCodecAV1, small(), false,
       {support_unknown, "Backend did not identify its active GPU", "", true}},
      {"nvh265dec", ORVVideoCodecHEVC, small(), false,
       {support_unknown, "Backend did not identify its active GPU", "", true}},
      // No stored sample: nothing is pushed and the first wait runs out.
      {"avdec_h264", ORVVideoCodecH264, ORVCodecProfile{1366, 768, 10, 8, 1, false, false, false}, false,
       {support_unknown, no_frame, "cpu", false}},
  };
  for (const auto& c : cases) {
    const Capability result = gst::probe_decoder(c.name, c.codec, c.profile, soon(), c.rtp);
    // avdec_h264 is tested several times, so depth and path go into the label.
    const std::string label = std::string{c.name} + " " + std::to_string(c.profile.bit_depth) + (c.rtp ? " rtp" : "");
    expect(result, c.expected, label);
    EXPECT_EQ(result.gpu, result.gpu_id) << label;
    EXPECT_EQ(result.operation, ORVCodecOperationDecode);
  }
}

// The rows also pin the order of the checks. An invalid profile wins over everything else, and for
// it the hardware flag is still true even for x264enc. A missing plugin comes out the same way.
// Once the backend is known, x264enc rows report "cpu" and false, as the spent budget and the
// unparsable pipeline show.
TEST(Probe, OutcomesDecidedBeforeAnyFrame) {
  const ORVCodecProfile good = small();
  const struct {
    const char* name;
    std::string backend;
    // "fakesrc" is used where the verdict must be reached without the pipeline text. The last two
    // rows do depend on it: one expects the parser's own error message, the other lacks an element
    // named codec_probe and so never counts a frame.
    std::string pipeline;
    ORVCodecProfile profile;
    // A deadline of exactly now already counts as spent, because time moves on before the probe
    // looks at it.
    gst::Deadline deadline;
    Expected expected;
  } cases[] = {
      {"fps 0", "x264enc", "fakesrc", ORVCodecProfile{640, 360, 0, 8, 1, false, false, false}, soon(),
       {support_unsupported, "Invalid video profile", "", true}},
      {"width 16385", "x264enc", "fakesrc", ORVCodecProfile{16385, 360, 30, 8, 1, false, false, false}, soon(),
       {support_unsupported, "Invalid video profile", "", true}},
      {"depth 9", "x264enc", "fakesrc", ORVCodecProfile{640, 360, 30, 9, 1, false, false, false}, soon(),
       {support_unsupported, "Invalid video profile", "", true}},
      {"HDR at 8 bits", "x264enc", "fakesrc", ORVCodecProfile{640, 360, 30, 8, 1, false, true, false}, soon(),
       {support_unsupported, "Invalid video profile", "", true}},
      {"missing plugin", "nosuchh264enc", "fakesrc", good, soon(),
       {support_unsupported, "Backend plugin is not installed", "", true}},
      {"budget spent, software", "x264enc", "fakesrc", good, Clock::now() - std::chrono::milliseconds{1},
       {support_unknown, "Native codec inspection budget expired before this backend could be tested", "cpu", false}},
      {"budget spent, hardware", "vah264enc", "fakesrc", good, Clock::now(),
       {support_unknown, "Native codec inspection budget expired before this backend could be tested", "", true}},
      {"unparsable pipeline", "x264enc", "appsrc ! nosuchthing ! fakesink", good, soon(),
       {support_unknown, "no element \"nosuchthing\"", "cpu", false}},
      {"no probe element", "x264enc", "appsrc name=codec_probe_source ! appsink name=codec_probe_sink", good, soon(),
       {support_unknown, no_frame, "cpu", false}},
  };
  for (const auto& c : cases) {
    // Codec, operation and path are the same for all rows, as none of these outcomes is meant to
    // depend on them.
    const Capability result = gst::probe(c.backend, c.pipeline, ORVVideoCodecH264, ORVCodecOperationEncode, c.profile,
                                         c.deadline, false);
    expect(result, c.expected, c.name);
    EXPECT_EQ(result.backend, c.backend) << c.name;
    // Stays empty even in rows whose gpu_id is "cpu": only a probe that got as far as frames fills
    // it in.
    EXPECT_EQ(result.gpu, "") << c.name;
  }
}

}  // namespace
}  // namespace orv::video
