// The launch texts of the probe pipelines and the choice of decoder input.
#include <gtest/gtest.h>

#include "orv/video/gst.h"
#include "orv/video/sample_choice.h"
#include "samples.h"

namespace orv::video {
namespace {

// The frame rate is fixed at 60, which is why every expected text below carries framerate=60/1.
// The fixed 8000000 shows up in none of them: the bitrate=8000 in the x264enc row comes from the
// encoder description that row passes in.
ORVCodecProfile profile(uint32_t width, uint32_t height, uint32_t depth, bool hdr = false, bool chroma444 = false) {
  return ORVCodecProfile{width, height, 60, depth, 8000000, true, hdr, chroma444};
}

// Compares the whole launch line, so a moved element, a lost space or a renamed property fails the
// row. The last argument selects the RTP form. For H.264 it adds profile=high to the caps after
// the parser, as the 640x360 row shows, while the AV1 row passes true and its text gains nothing.
TEST(PipelineText, EncoderPipelines) {
  const struct {
    const char* name;
    std::string text;
    // Adjacent literals are joined without a separator, so a space that belongs between two
    // elements has to stand inside the quotes at the line break.
    std::string expected;
  } cases[] = {
      {"x264enc native",
       gst::encoder_pipeline("x264enc bitrate=8000", "I420", ORVVideoCodecH264, profile(1920, 1080, 8), false),
       "appsrc name=codec_probe_source is-live=true format=time caps=\"video/x-raw,format=I420,width=1920,"
       "height=1080,framerate=60/1\" ! x264enc bitrate=8000 name=codec_probe ! h264parse config-interval=-1 ! "
       "video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=codec_probe_sink sync=false "
       "max-buffers=3"},
      {"H.264 for RTP asks for High",
       gst::encoder_pipeline("vah264enc", "NV12", ORVVideoCodecH264, profile(640, 360, 8), true),
       "appsrc name=codec_probe_source is-live=true format=time caps=\"video/x-raw,format=NV12,width=640,"
       "height=360,framerate=60/1\" ! vah264enc name=codec_probe ! h264parse config-interval=-1 ! "
       "video/x-h264,stream-format=byte-stream,alignment=au,profile=high ! appsink name=codec_probe_sink "
       "sync=false max-buffers=3"},
      {"HEVC", gst::encoder_pipeline("vah265enc", "NV12", ORVVideoCodecHEVC, profile(1280, 720, 8), false),
       "appsrc name=codec_probe_source is-live=true format=time caps=\"video/x-raw,format=NV12,width=1280,"
       "height=720,framerate=60/1\" ! vah265enc name=codec_probe ! h265parse config-interval=-1 ! "
       "video/x-h265,stream-format=byte-stream,alignment=au ! appsink name=codec_probe_sink sync=false "
       "max-buffers=3"},
      {"AV1 has no parser option", gst::encoder_pipeline("vaav1enc", "NV12", ORVVideoCodecAV1, profile(16, 16, 8), true),
       "appsrc name=codec_probe_source is-live=true format=time caps=\"video/x-raw,format=NV12,width=16,"
       "height=16,framerate=60/1\" ! vaav1enc name=codec_probe ! av1parse ! "
       "video/x-av1,stream-format=obu-stream,alignment=tu ! appsink name=codec_probe_sink sync=false "
       "max-buffers=3"},
  };
  // The texts were already built with the table. EXPECT rather than ASSERT lets one run report
  // every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// The second argument tells hardware from software. The software rows get a videoconvert before
// the raw caps, while the hardware row links the decoder straight to them. Depth picks the raw
// format: 8 bits ends in NV12, 10 bits in P010_10LE.
TEST(PipelineText, DecoderPipelines) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"software converts", gst::decoder_pipeline("avdec_h264", false, ORVVideoCodecH264, profile(1920, 1080, 8)),
       "appsrc name=codec_probe_source is-live=true format=time caps=\"video/x-h264,width=1920,height=1080,"
       "framerate=60/1,stream-format=byte-stream,alignment=au\" ! h264parse ! avdec_h264 name=codec_probe ! "
       "videoconvert ! video/x-raw,format=NV12 ! appsink name=codec_probe_sink sync=false max-buffers=3"},
      {"hardware at 10 bits", gst::decoder_pipeline("vah265dec", true, ORVVideoCodecHEVC, profile(3840, 2160, 10)),
       "appsrc name=codec_probe_source is-live=true format=time caps=\"video/x-h265,width=3840,height=2160,"
       "framerate=60/1,stream-format=byte-stream,alignment=au\" ! h265parse ! vah265dec name=codec_probe ! "
       "video/x-raw,format=P010_10LE ! appsink name=codec_probe_sink sync=false max-buffers=3"},
      {"AV1", gst::decoder_pipeline("av1dec", false, ORVVideoCodecAV1, profile(640, 360, 8)),
       "appsrc name=codec_probe_source is-live=true format=time caps=\"video/x-av1,width=640,height=360,"
       "framerate=60/1,stream-format=obu-stream,alignment=tu\" ! av1parse ! av1dec name=codec_probe ! "
       "videoconvert ! video/x-raw,format=NV12 ! appsink name=codec_probe_sink sync=false max-buffers=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Linear search on all five keys. The result is an address inside what samples() returns, so it is
// good only as long as that storage lives.
const Sample* stored(ORVVideoCodec codec, uint32_t width, uint32_t height, uint32_t depth, bool high) {
  for (const Sample& s : samples()) {
    if (s.codec == codec && s.width == width && s.height == height && s.bit_depth == depth && s.high_profile == high)
      return &s;
  }
  // The choice test reads null as "no sample expected". A mistyped size in one of its rows would
  // therefore quietly turn the row into a check for an empty result, so keep those rows to sizes
  // that EveryCodecSizeAndDepthIsStored covers.
  return nullptr;
}

// For RTP only H.264 switches to the High samples, and those exist at 8 bits and above 16x16,
// hence the rows with none. HEVC over RTP falls back to the native sample. HDR does not select a
// different sample: the AV1 HDR row expects the ordinary 10-bit one. 1920x1440 mixes the width of
// one stored size with the height of another and must find nothing.
TEST(SampleChoice, PicksTheExactSizeDepthAndPath) {
  const struct {
    const char* name;
    ORVVideoCodec codec;
    ORVCodecProfile profile;
    bool rtp;
    // Null means sample_for must return an empty result.
    const Sample* expected;
  } cases[] = {
      {"native H.264 8-bit", ORVVideoCodecH264, profile(1920, 1080, 8), false, stored(ORVVideoCodecH264, 1920, 1080, 8, false)},
      {"native H.264 10-bit", ORVVideoCodecH264, profile(1920, 1080, 10), false, stored(ORVVideoCodecH264, 1920, 1080, 10, false)},
      {"RTP H.264 uses High", ORVVideoCodecH264, profile(1920, 1080, 8), true, stored(ORVVideoCodecH264, 1920, 1080, 8, true)},
      {"RTP H.264 10-bit has none", ORVVideoCodecH264, profile(1920, 1080, 10), true, nullptr},
      {"RTP H.264 HDR has none", ORVVideoCodecH264, profile(1920, 1080, 10, true), true, nullptr},
      {"RTP H.264 16x16 has none", ORVVideoCodecH264, profile(16, 16, 8), true, nullptr},
      {"RTP HEVC uses the native set", ORVVideoCodecHEVC, profile(640, 360, 8), true, stored(ORVVideoCodecHEVC, 640, 360, 8, false)},
      {"HEVC 16x16 10-bit", ORVVideoCodecHEVC, profile(16, 16, 10), false, stored(ORVVideoCodecHEVC, 16, 16, 10, false)},
      {"AV1 4K", ORVVideoCodecAV1, profile(3840, 2160, 8), false, stored(ORVVideoCodecAV1, 3840, 2160, 8, false)},
      {"AV1 HDR 10-bit", ORVVideoCodecAV1, profile(2560, 1440, 10, true), false, stored(ORVVideoCodecAV1, 2560, 1440, 10, false)},
      {"1366x768 has none", ORVVideoCodecH264, profile(1366, 768, 8), false, nullptr},
      {"width alone does not match", ORVVideoCodecH264, profile(1920, 1440, 8), false, nullptr},
      {"4:4:4 has none", ORVVideoCodecHEVC, profile(1920, 1080, 8, false, true), false, nullptr},
      {"4:4:4 has none for RTP", ORVVideoCodecH264, profile(1920, 1080, 8, false, true), true, nullptr},
  };
  for (const auto& c : cases) {
    // The expected pointer was looked up independently by stored(), so the test does not repeat
    // the selection logic it checks.
    const auto chosen = sample_for(c.codec, c.profile, c.rtp);
    if (c.expected == nullptr) {
      EXPECT_TRUE(chosen.empty()) << c.name;
    } else {
      // Compares addresses, not contents: the choice must be a view of the stored bytes
      // themselves, so a copy with equal bytes would fail.
      EXPECT_EQ(chosen.data(), c.expected->bytes.data()) << c.name;
      // An empty view could still carry the right address, so the length is checked separately.
      EXPECT_FALSE(chosen.empty()) << c.name;
    }
  }
}

// Looks up each combination by its exact key, then pins the total.
TEST(SampleChoice, EveryCodecSizeAndDepthIsStored) {
  for (const ORVVideoCodec codec : {ORVVideoCodecH264, ORVVideoCodecHEVC, ORVVideoCodecAV1}) {
    for (const auto& [w, h] : {std::pair{16u, 16u}, {640u, 360u}, {854u, 480u}, {1280u, 720u}, {1920u, 1080u},
                               {2560u, 1440u}, {3840u, 2160u}}) {
      for (const uint32_t depth : {8u, 10u}) {
        EXPECT_NE(stored(codec, w, h, depth, false), nullptr) << codec << " " << w << "x" << h << " " << depth;
      }
      // High profile samples are kept for H.264 at 8 bits only, for the six sizes above 16x16.
      if (codec == ORVVideoCodecH264 && w > 16) EXPECT_NE(stored(codec, w, h, 8, true), nullptr) << w;
    }
  }
  // 3 codecs x 7 sizes x 2 depths = 42, plus 6 High samples = 48. As the lookups above use 48
  // distinct keys, this total also rules out duplicates and extra entries. Adding a size or depth
  // means changing both the loops and this number.
  EXPECT_EQ(samples().size(), 48u);
}

}  // namespace
}  // namespace orv::video
