// The report's text rules: string escaping, the support verdict, the capability
// objects, the encoder summaries and the matrix's overwrite-or-append rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orv/video/report.h"

namespace orv::video {
namespace {

// Baseline request for the tests below, which mostly change one field of it so that a different
// verdict can only come from that field. The values are positional: width, height, fps, bit depth,
// bitrate, low latency, HDR and 4:4:4 chroma.
ORVCodecProfile profile_1080p() { return ORVCodecProfile{1920, 1080, 60, 8, 20000000, true, false, false}; }

// Builds an entry that passes each condition of the support verdict: a known codec and operation,
// a valid profile, a backend, all checks and a device id. Without hardware the id is "cpu" and the
// display name "CPU"; with it, both hold the render node path.
Capability proven_encoder(std::string backend, bool hardware_backend) {
  Capability c;
  c.gpu_id = hardware_backend ? "/dev/dri/renderD128" : "cpu";
  c.gpu = hardware_backend ? c.gpu_id : "CPU";
  c.backend = std::move(backend);
  c.reason = "Native pipeline accepted this profile and produced frames without reordering";
  c.codec = ORVVideoCodecH264;
  c.operation = ORVCodecOperationEncode;
  c.support = support_supported;
  c.profile = profile_1080p();
  // The full mask is 63, six bits, as the JSON test shows. The cases with 31 and 62 therefore each
  // lack exactly one check, the highest and the lowest bit.
  c.validated = validated_all;
  c.hardware = hardware_backend;
  return c;
}

TEST(JsonString, EscapesQuotesBackslashesAndControlBytesOnly) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dev)", R"("C:\\dev")"},
      {std::string{"a\0b", 3}, R"("a\u0000b")"},
      {"\n\t\x1f", R"("\u000a\u0009\u001f")"},
      {"\x7f/\xc3\xa9", "\"\x7f/\xc3\xa9\""},  // DEL, slash and UTF-8 pass unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.in), c.out) << c.out;
    // Parsing the text back must give the input again, which shows that the escapes are valid JSON
    // and not merely the text the case lists.
    EXPECT_EQ(nlohmann::json::parse(json_string(c.in)).get<std::string>(), c.in) << c.out;
  }
}

TEST(SupportText, NeedsEveryCheckABackendAndADeviceForHardware) {
  // Applies one change to an entry that is otherwise proven. The change is a callable so that a
  // case can set two related fields at once, such as HDR together with a bit depth of 10.
  const auto with = [](auto change) {
    Capability c = proven_encoder("vah264enc", true);
    change(c);
    return c;
  };
  // Two kinds of failure are kept apart. Missing evidence (no device for hardware, no backend, an
  // unset check bit) gives Unknown, while a codec, operation or profile outside the accepted range
  // gives Unsupported even though the entry itself says supported. The limits are tested from both
  // sides: 16384 and 16385 for width, 1000 and 1001 for fps.
  const struct {
    const char* name;
    Capability capability;
    std::string_view expected;
  } cases[] = {
      {"proven hardware", proven_encoder("vah264enc", true), "Supported"},
      {"proven software", proven_encoder("x264enc", false), "Supported"},
      {"hardware without device", with([](Capability& c) { c.gpu_id.clear(); }), "Unknown"},
      {"software without device", with([](Capability& c) { c.gpu_id.clear(); c.hardware = false; }), "Supported"},
      {"no backend", with([](Capability& c) { c.backend.clear(); }), "Unknown"},
      {"one check missing", with([](Capability& c) { c.validated = 31; }), "Unknown"},
      {"unknown support", with([](Capability& c) { c.support = support_unknown; }), "Unknown"},
      {"unsupported", with([](Capability& c) { c.support = support_unsupported; }), "Unsupported"},
      {"codec 1", with([](Capability& c) { c.codec = static_cast<ORVVideoCodec>(1); }), "Unsupported"},
      {"codec 5", with([](Capability& c) { c.codec = static_cast<ORVVideoCodec>(5); }), "Unsupported"},
      {"operation 2", with([](Capability& c) { c.operation = static_cast<ORVCodecOperation>(2); }), "Unsupported"},
      {"width 16384", with([](Capability& c) { c.profile.width = 16384; }), "Supported"},
      {"width 16385", with([](Capability& c) { c.profile.width = 16385; }), "Unsupported"},
      {"height 0", with([](Capability& c) { c.profile.height = 0; }), "Unsupported"},
      {"fps 1000", with([](Capability& c) { c.profile.fps = 1000; }), "Supported"},
      {"fps 1001", with([](Capability& c) { c.profile.fps = 1001; }), "Unsupported"},
      {"depth 12", with([](Capability& c) { c.profile.bit_depth = 12; }), "Unsupported"},
      {"hdr at 8 bits", with([](Capability& c) { c.profile.hdr = true; }), "Unsupported"},
      {"hdr at 10 bits", with([](Capability& c) { c.profile.hdr = true; c.profile.bit_depth = 10; }), "Supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(support_text(c.capability), c.expected) << c.name;
}

TEST(MatrixJson, WritesEveryMemberOfEveryEntryInMatrixOrder) {
  // Differs from the first entry in codec, operation, support and backend, so a value written from
  // the wrong entry shows up. Its reason holds a tab and quotes to send text through the escaping.
  Capability hevc = proven_encoder("x265enc", false);
  hevc.codec = ORVVideoCodecHEVC;
  hevc.operation = ORVCodecOperationDecode;
  hevc.support = support_unsupported;
  hevc.validated = 0;
  hevc.reason = "tab\there \"quoted\"";
  // Everything about this entry is proven except the codec number, which has no name.
  Capability odd = proven_encoder("vah264enc", true);
  odd.codec = static_cast<ORVVideoCodec>(9);
  const Matrix matrix{proven_encoder("vah264enc", true), hevc, odd};

  const std::string text = matrix_json(matrix);
  // Looks at the raw text because parsing loses member order: nlohmann::json keeps its keys
  // sorted, so only here can a change in the written order be noticed.
  EXPECT_TRUE(text.starts_with(R"([{"gpuId":"/dev/dri/renderD128","gpu":"/dev/dri/renderD128","backend":"vah264enc",)"
                               R"("codec":"h264","operation":"encode","support":"Supported","reason":)"))
      << text;
  const auto parsed = nlohmann::json::parse(text);
  ASSERT_EQ(parsed.size(), 3u);
  // Compares whole objects, so a member that is added or dropped fails just as a wrong value does.
  EXPECT_EQ(parsed[0], nlohmann::json::parse(R"({"gpuId":"/dev/dri/renderD128","gpu":"/dev/dri/renderD128",
      "backend":"vah264enc","codec":"h264","operation":"encode","support":"Supported",
      "reason":"Native pipeline accepted this profile and produced frames without reordering","hardware":true,
      "validated":63,"width":1920,"height":1080,"fps":60,"bitDepth":8,"bitrate":20000000,"lowLatency":true,
      "hdr":false,"chroma444":false})"));
  EXPECT_EQ(parsed[1]["codec"], "hevc");
  EXPECT_EQ(parsed[1]["operation"], "decode");
  EXPECT_EQ(parsed[1]["support"], "Unsupported");
  EXPECT_EQ(parsed[1]["reason"], "tab\there \"quoted\"");
  EXPECT_EQ(parsed[1]["gpu"], "CPU");
  // A codec without a name is written as an empty string, and its verdict turns into Unsupported
  // although the support field says supported.
  EXPECT_EQ(parsed[2]["codec"], "");
  EXPECT_EQ(parsed[2]["support"], "Unsupported");
  EXPECT_EQ(matrix_json({}), "[]");
}

TEST(EncoderJson, SummarisesTheRequestedProfileOnly) {
  const ORVCodecProfile requested = profile_1080p();
  const auto entry = [&](ORVVideoCodec codec, int32_t support, uint32_t validated) {
    Capability c = proven_encoder("vah264enc", true);
    c.codec = codec;
    c.support = support;
    c.validated = validated;
    return c;
  };
  // This entry and the decoder below are both fully proven for AV1. If the summary counted either
  // one, the AV1 column would read Supported instead of Unknown.
  Capability other_profile = entry(ORVVideoCodecAV1, support_supported, validated_all);
  other_profile.profile.fps = 30;
  Capability decoder = entry(ORVVideoCodecAV1, support_supported, validated_all);
  decoder.operation = ORVCodecOperationDecode;
  // How several entries for one codec combine: one proven entry is enough for Supported, wherever
  // it stands. Unsupported needs at least one entry and all of them refused. No entry, or an
  // undecided one without a proven one, gives Unknown. A validated value of 62 lacks the lowest
  // bit, so that entry does not count as proven.
  const struct {
    const char* name;
    Matrix matrix;
    std::array<const char*, 3> support;  // h264, hevc, av1
  } cases[] = {
      {"empty matrix", {}, {"Unknown", "Unknown", "Unknown"}},
      {"one proven", {entry(ORVVideoCodecH264, support_supported, validated_all)}, {"Supported", "Unknown", "Unknown"}},
      {"all unsupported",
       {entry(ORVVideoCodecAV1, support_unsupported, 0), entry(ORVVideoCodecAV1, support_unsupported, 0)},
       {"Unknown", "Unknown", "Unsupported"}},
      {"one ran out of time",
       {entry(ORVVideoCodecAV1, support_unsupported, 0), entry(ORVVideoCodecAV1, support_unknown, 0)},
       {"Unknown", "Unknown", "Unknown"}},
      {"proven after undecided",
       {entry(ORVVideoCodecHEVC, support_unknown, 0), entry(ORVVideoCodecHEVC, support_supported, validated_all)},
       {"Unknown", "Supported", "Unknown"}},
      {"supported but a check missing", {entry(ORVVideoCodecH264, support_supported, 62)}, {"Unknown", "Unknown", "Unknown"}},
      {"other profile and decoders ignored", {other_profile, decoder}, {"Unknown", "Unknown", "Unknown"}},
  };
  for (const auto& c : cases) {
    const auto summary = nlohmann::json::parse(encoder_json(c.matrix, requested));
    // Must stop the test on a mismatch, because indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(summary.size(), 3u) << c.name;
    const char* names[] = {"h264", "hevc", "av1"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(summary[i]["codec"], names[i]) << c.name;
      EXPECT_EQ(summary[i]["support"], c.support[i]) << c.name << " " << names[i];
      // available has three states, with null for Unknown, so a reader must not treat null as
      // false. Each branch is wrapped in nlohmann::json because the conditional operator needs one
      // common type.
      const nlohmann::json available = std::string_view{c.support[i]} == "Supported"     ? nlohmann::json(true)
                                       : std::string_view{c.support[i]} == "Unsupported" ? nlohmann::json(false)
                                                                                          : nlohmann::json(nullptr);
      EXPECT_EQ(summary[i]["available"], available) << c.name << " " << names[i];
      EXPECT_EQ(summary[i]["maxWidth"], 0);
      EXPECT_EQ(summary[i]["maxHeight"], 0);
      // Together with the checks above this pins the members to codec, support, available,
      // maxWidth and maxHeight, with nothing else added.
      EXPECT_EQ(summary[i].size(), 5u);
    }
  }
}

TEST(EncoderJson, AnInvalidProfileIsNeverUndecided) {
  ORVCodecProfile hdr8 = profile_1080p();
  hdr8.hdr = true;  // HDR at 8 bits: never a valid probe profile
  // An undecided entry would leave the codec Unknown for a valid profile, as in the table above.
  // Here the profile itself must decide.
  Capability c = proven_encoder("vah264enc", true);
  c.codec = ORVVideoCodecHEVC;
  c.support = support_unknown;
  c.validated = 0;
  c.profile = hdr8;
  // The summary lists h264, hevc, av1 in that order, so index 1 is the HEVC entry.
  const auto summary = nlohmann::json::parse(encoder_json({c}, hdr8));
  EXPECT_EQ(summary[1]["support"], "Unsupported");
  EXPECT_EQ(summary[1]["available"], false);
  // Even an entry marked as fully proven cannot lift an invalid profile to Supported.
  c.support = support_supported;
  c.validated = validated_all;
  EXPECT_EQ(nlohmann::json::parse(encoder_json({c}, hdr8))[1]["support"], "Unsupported");
}

TEST(Record, OverwritesTheSameProbeInPlaceAndAppendsOthers) {
  Matrix matrix;
  record(matrix, proven_encoder("vah264enc", true));
  record(matrix, proven_encoder("x264enc", false));
  // Same probe as the first entry with another outcome. It must replace that entry at index 0 and
  // leave x264enc at index 1, so positions stay those of the first recording.
  Capability again = proven_encoder("vah264enc", true);
  again.reason = "second run";
  again.support = support_unknown;
  record(matrix, again);
  ASSERT_EQ(matrix.size(), 2u);
  EXPECT_EQ(matrix[0].backend, "vah264enc");
  EXPECT_EQ(matrix[0].reason, "second run");
  EXPECT_EQ(matrix[1].backend, "x264enc");

  const auto varied = [](auto change) {
    Capability c = proven_encoder("vah264enc", true);
    change(c);
    return c;
  };
  // Each of these differs from entry 0 in one identifying field, the last three in single profile
  // members. All six must be appended, which takes the matrix from 2 to 8 entries.
  const Capability distinct[] = {
      varied([](Capability& c) { c.gpu_id = "/dev/dri/renderD129"; }),
      varied([](Capability& c) { c.codec = ORVVideoCodecAV1; }),
      varied([](Capability& c) { c.operation = ORVCodecOperationDecode; }),
      varied([](Capability& c) { c.profile.bitrate = 1; }),
      varied([](Capability& c) { c.profile.chroma444 = true; }),
      varied([](Capability& c) { c.profile.low_latency = false; }),
  };
  for (const Capability& c : distinct) record(matrix, c);
  EXPECT_EQ(matrix.size(), 2u + std::size(distinct));
  // Only gpu id, backend, codec, operation and profile identify an entry.
  record(matrix, varied([](Capability& c) { c.gpu = "other name"; c.hardware = false; }));
  // Still 8: the display name and the hardware flag do not make a new entry, they are overwritten
  // in entry 0.
  EXPECT_EQ(matrix.size(), 2u + std::size(distinct));
  EXPECT_EQ(matrix[0].gpu, "other name");
}

TEST(GstreamerEncoder, KnowsTheTwelveRateControlledNames) {
  // Four prefixes times three codec words give the twelve names, for example nvautogpu + h265 +
  // enc = nvautogpuh265enc.
  for (const char* prefix : {"nvautogpu", "nv", "qsv", "va"}) {
    for (const char* word : {"h264", "h265", "av1"}) {
      EXPECT_TRUE(gstreamer_encoder(std::string{prefix} + word + "enc")) << prefix << word;
    }
  }
  // Near misses that show the whole name must match, including case: vah264lpenc has extra letters
  // before the suffix, nvh264 lacks the suffix, and vavp9enc has another codec word.
  for (const char* name : {"x264enc", "vah264dec", "vaapih264enc", "nvcudah264enc", "vah264lpenc", "nvh264",
                           "VAH264ENC", "vavp9enc", ""}) {
    EXPECT_FALSE(gstreamer_encoder(name)) << name;
  }
}

TEST(Report, HasSixMembersAndRefusesTextThatIsNotJson) {
  const ORVCodecProfile requested = profile_1080p();
  const Matrix native{proven_encoder("x264enc", false)};
  const nlohmann::json document = report(native, native, {"vah264enc"}, requested);
  EXPECT_EQ(document.dump().substr(0, 2), R"({")");
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  // items() walks the keys in sorted order, so this list is alphabetical and says nothing about
  // the order in which members were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"encoders", "probeComplete", "rtpH264High", "rtpH264Matrix",
                                            "rtpRateControl", "videoCodecMatrix"}));
  EXPECT_EQ(document["probeComplete"], true);
  EXPECT_EQ(document["rtpH264High"], true);
  EXPECT_EQ(document["rtpRateControl"], nlohmann::json::parse(R"(["vah264enc"])"));
  EXPECT_EQ(document["encoders"][0]["support"], "Supported");

  Capability broken = proven_encoder("x264enc", false);
  // Byte 0xff cannot occur in UTF-8, which JSON text has to be. report throws instead of returning
  // such text, so its callers must be ready for an exception.
  broken.reason = "bad \xff byte";
  EXPECT_THROW(report({broken}, {}, {}, requested), nlohmann::json::exception);
}

}  // namespace
}  // namespace orv::video
