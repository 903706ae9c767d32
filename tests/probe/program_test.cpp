// The real orv-codec-probe program: on this machine's own plugins, and with stand-in
// hardware elements that behave well or badly in chosen ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "probe_environment.h"

namespace orv::video {
namespace {

using nlohmann::json;
using testing::run_probe;

// These texts are compared with the JSON word for word, so they have to follow any change of
// wording in the program.
constexpr const char* accepted = "Native pipeline accepted this profile and produced frames without reordering";
constexpr const char* no_frame = "No complete native frame within the probe deadline";
constexpr const char* not_realtime = "Requested realtime FPS was not validated";
constexpr const char* no_gpu = "Backend did not identify its active GPU";
constexpr const char* host_format = "Requested format is not implemented by the Host input path";
constexpr const char* no_encoder = "No encoder backend used by ORV is available for this codec";

// Values are strings because they go straight onto the command line. The positions matter:
// report_of reads width, height, fps and depth back from indexes 1 to 4.
std::vector<std::string> arguments(const std::string& w, const std::string& h, const std::string& fps,
                                   const std::string& depth, const std::string& hdr = "0",
                                   const std::string& chroma444 = "0") {
  return {"--orv-codec-profile", w, h, fps, depth, "8000000", "1", hdr, chroma444};
}

// Runs the program and checks what every report must satisfy.
json report_of(const std::vector<std::string>& args, bool isolated, const std::string& fake = "") {
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value. If the
  // output is not JSON at all, parse throws and the test fails there.
  const auto run = run_probe(args, isolated, fake);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("\n"));
  // The first newline must also be the last character, which leaves room for exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  json document = json::parse(run.out);
  // nlohmann::json keeps object keys sorted and dump() without arguments adds no spaces, so
  // writing the parsed document again gives the same bytes only if the program wrote it that way.
  EXPECT_EQ(document.dump() + "\n", run.out) << "compact with sorted keys";
  // Checked before the lookups below, because operator[] on a non-const document inserts a missing
  // key as null and would change the count.
  EXPECT_EQ(document.size(), 6u);
  EXPECT_EQ(document["probeComplete"], true);
  EXPECT_EQ(document["rtpH264High"], true);
  // Every codec has at least one decoder and one encoder row (a named backend or
  // the "GStreamer" placeholder), and the RTP path one of each for H.264, so the
  // loops below never pass on an empty matrix.
  EXPECT_GE(document["videoCodecMatrix"].size(), 6u);
  EXPECT_GE(document["rtpH264Matrix"].size(), 2u);
  EXPECT_EQ(document["encoders"].size(), 3u);
  for (const char* matrix : {"videoCodecMatrix", "rtpH264Matrix"}) {
    for (const json& entry : document[matrix]) {
      // Every row has to repeat the requested profile, whatever its verdict, including the
      // placeholder rows.
      EXPECT_EQ(entry["width"], std::stoul(args[1]));
      EXPECT_EQ(entry["height"], std::stoul(args[2]));
      EXPECT_EQ(entry["fps"], std::stoul(args[3]));
      EXPECT_EQ(entry["bitDepth"], std::stoul(args[4]));
      // A software row needs both spellings, "cpu" as the id and "CPU" as the display name. For
      // hardware the two fields are equal, and both may be empty.
      if (entry["hardware"] == false) {
        EXPECT_EQ(entry["gpuId"], "cpu") << entry;
        EXPECT_EQ(entry["gpu"], "CPU") << entry;
      } else {
        EXPECT_EQ(entry["gpu"], entry["gpuId"]) << entry;
      }
    }
  }
  for (const json& entry : document["rtpH264Matrix"]) EXPECT_EQ(entry["codec"], "h264") << "RTP carries H.264 only";
  for (const json& summary : document["encoders"]) {
    EXPECT_EQ(summary["maxWidth"], 0);
    EXPECT_EQ(summary["maxHeight"], 0);
  }
  return document;
}

// Returns a copy of the matching row, or nothing. A backend may appear once per codec and
// operation, so a second match is reported as a failure here, on behalf of every test that uses
// this.
std::optional<json> find(const json& matrix, const std::string& backend, const std::string& codec,
                         const std::string& operation) {
  std::optional<json> found;
  for (const json& entry : matrix) {
    if (entry["backend"] == backend && entry["codec"] == codec && entry["operation"] == operation) {
      EXPECT_FALSE(found) << backend << " listed twice";
      found = entry;
    }
  }
  return found;
}

// Keeps the order of the matrix, which the ordering test relies on.
std::vector<std::string> backends(const json& matrix, const std::string& codec, const std::string& operation) {
  std::vector<std::string> names;
  for (const json& entry : matrix) {
    if (entry["codec"] == codec && entry["operation"] == operation) names.push_back(entry["backend"]);
  }
  return names;
}

std::string summary(const json& document, const std::string& codec) {
  for (const json& s : document["encoders"]) {
    if (s["codec"] == codec) return s["support"];
  }
  // Not a support value the tests expect, so an absent codec shows up as a readable mismatch.
  return "missing";
}

// Not isolated, so the result depends on the plugins installed on this machine: the four listed
// backends must be present and work. The low rate of 10 fps keeps a busy machine from failing the
// realtime check.
TEST(ProgramOnThisMachine, SmallProfileProvesTheSoftwareCodecs) {
  const json document = report_of(arguments("640", "360", "10", "8"), false);
  const json& native = document["videoCodecMatrix"];
  const struct {
    const char* backend;
    const char* codec;
    const char* operation;
  } proven[] = {{"x264enc", "h264", "encode"}, {"avdec_h264", "h264", "decode"}, {"avdec_h265", "hevc", "decode"},
                {"av1dec", "av1", "decode"}};
  for (const auto& p : proven) {
    const auto entry = find(native, p.backend, p.codec, p.operation);
    // ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(entry) << p.backend;
    EXPECT_EQ((*entry)["support"], "Supported") << *entry;
    EXPECT_EQ((*entry)["reason"], accepted);
    EXPECT_EQ((*entry)["validated"], 63);
  }
  const auto rtp_encoder = find(document["rtpH264Matrix"], "x264enc", "h264", "encode");
  ASSERT_TRUE(rtp_encoder);
  EXPECT_EQ((*rtp_encoder)["support"], "Supported") << "x264enc makes High profile on request";
  EXPECT_EQ(summary(document, "h264"), "Supported");
  // Software encoders other than x264enc are never tried.
  for (const char* skipped : {"x265enc", "av1enc", "openh264enc", "svtav1enc", "rav1enc"}) {
    // Checked row by row for the whole native matrix, so the name must be missing under every
    // codec and operation.
    for (const json& entry : native) EXPECT_NE(entry["backend"], skipped);
  }
}

// Whether a machine manages 1080p at 60 fps is not fixed, so no verdict is expected here. What
// must hold is that each verdict agrees with its reason and that no codec is left without rows.
TEST(ProgramOnThisMachine, FullHdSixtyGivesAReasonForEveryBackend) {
  const json document = report_of(arguments("1920", "1080", "60", "8"), false);
  const std::set<std::string> known{accepted, no_frame, not_realtime, no_gpu, no_encoder,
                                    "No decoder backend used by ORV is available for this codec"};
  for (const char* matrix : {"videoCodecMatrix", "rtpH264Matrix"}) {
    for (const json& entry : document[matrix]) {
      // Only software rows are held to the known reasons. Hardware rows may carry other texts and
      // have to satisfy just the next check.
      if (entry["hardware"] == false) EXPECT_TRUE(known.contains(entry["reason"])) << entry;
      // Works in both directions: "Supported" requires the accepted text, and the accepted text
      // may not appear with any other verdict.
      EXPECT_EQ(entry["support"] == "Supported", entry["reason"] == accepted) << entry;
    }
  }
  // A codec without a usable backend still has its "GStreamer" placeholder row, so neither list
  // may be empty.
  for (const char* codec : {"h264", "hevc", "av1"}) {
    EXPECT_FALSE(backends(document["videoCodecMatrix"], codec, "decode").empty()) << codec;
    EXPECT_FALSE(backends(document["videoCodecMatrix"], codec, "encode").empty()) << codec;
  }
  ASSERT_TRUE(find(document["videoCodecMatrix"], "x264enc", "h264", "encode"));
}

// One expected matrix row. The first three fields locate it, the last three are compared.
struct Want {
  const char* backend;
  const char* codec;
  const char* operation;
  const char* support;
  const char* reason;
  const char* gpu_id;
};

struct StandInCase {
  const char* name;
  // Passed on as the fake hardware setting: elements separated by ";", each with its options after
  // "+", as in "vah264enc+nodevice".
  const char* elements;
  std::vector<std::string> args;
  // Only the rows listed here are compared. Other rows of the matrix are ignored apart from the
  // general rules in report_of, and an empty list checks nothing more.
  std::vector<Want> native;
  std::vector<Want> rtp;
  std::vector<const char*> absent;  // backends that must not be probed at all
};

void expect_entry(const json& matrix, const Want& want, const std::string& label) {
  const auto entry = find(matrix, want.backend, want.codec, want.operation);
  // In this helper ASSERT returns from expect_entry only, so the caller carries on with its next
  // row.
  ASSERT_TRUE(entry) << label << ": " << want.backend << " " << want.codec << " " << want.operation;
  EXPECT_EQ((*entry)["support"], want.support) << label << ": " << *entry;
  EXPECT_EQ((*entry)["reason"], want.reason) << label << ": " << want.backend;
  EXPECT_EQ((*entry)["gpuId"], want.gpu_id) << label << ": " << want.backend;
}

// Each case gives the program a set of elements with chosen faults and states the verdict. The
// same fault can count differently per path: with dropmeta, vah264enc fails natively but passes
// for RTP, where the metas are not checked. A decoder with reorder fails on both.
TEST(ProgramWithStandIns, JudgesEachBackend) {
  const auto small = arguments("640", "360", "10", "8");
  // In the first case the preference works per codec: nvautogpuh264enc displaces nvh264enc, while
  // nvh265enc stays because HEVC has no nvautogpu encoder there. In the 10-bit case avdec_h264 is
  // proven natively but gets no frame for RTP, since there is no 10-bit High sample to feed it.
  const StandInCase cases[] = {
      {"nvautogpu encoders are preferred over other nv encoders of their codec",
       "nvautogpuh264enc+cuda=1;nvh264enc;nvh265enc+cuda=2;vah264enc",
       small,
       {{"nvautogpuh264enc", "h264", "encode", "Supported", accepted, "cuda:1"},
        {"vah264enc", "h264", "encode", "Supported", accepted, "/dev/dri/renderD128"},
        {"nvh265enc", "hevc", "encode", "Supported", accepted, "cuda:2"},
        {"x264enc", "h264", "encode", "Supported", accepted, "cpu"}},
       {{"nvautogpuh264enc", "h264", "encode", "Supported", accepted, "cuda:1"}},
       {"nvh264enc"}},
      {"without nvautogpu the nv encoder is probed", "nvh264enc", small,
       {{"nvh264enc", "h264", "encode", "Supported", accepted, "cuda:0"}}, {}, {}},
      {"software-classed encoders other than x264enc are skipped", "vah264enc+software;vaav1enc+software", small,
       {{"GStreamer", "av1", "encode", "Unsupported", no_encoder, "cpu"}}, {}, {"vah264enc", "vaav1enc"}},
      {"a backend that names no device is not trusted", "vah264enc+nodevice;vah265dec+nodevice", small,
       {{"vah264enc", "h264", "encode", "Unknown", no_gpu, ""}, {"vah265dec", "hevc", "decode", "Unknown", no_gpu, ""}},
       {{"vah264enc", "h264", "encode", "Unknown", no_gpu, ""}}, {}},
      {"an encoder that drops the frame-time metas fails only where they are checked", "vah264enc+dropmeta", small,
       {{"vah264enc", "h264", "encode", "Unknown", no_frame, "/dev/dri/renderD128"}},
       {{"vah264enc", "h264", "encode", "Supported", accepted, "/dev/dri/renderD128"}}, {}},
      {"an encoder that reorders frames fails the meta check", "nvautogpuav1enc+reorder;vah264enc+reorder", small,
       {{"nvautogpuav1enc", "av1", "encode", "Unknown", no_frame, "cuda:0"},
        {"vah264enc", "h264", "encode", "Unknown", no_frame, "/dev/dri/renderD128"}},
       {}, {}},
      {"a decoder whose output times go backwards fails", "vah264dec+reorder", small,
       {{"vah264dec", "h264", "decode", "Unknown", no_frame, "/dev/dri/renderD128"}},
       {{"vah264dec", "h264", "decode", "Unknown", no_frame, "/dev/dri/renderD128"}}, {}},
      {"too slow for the requested rate", "vah265enc+slow;vaav1dec+slow", arguments("640", "360", "10", "8"),
       {{"vah265enc", "hevc", "encode", "Unknown", not_realtime, "/dev/dri/renderD128"},
        {"vaav1dec", "av1", "decode", "Unknown", not_realtime, "/dev/dri/renderD128"}},
       {}, {}},
      {"10-bit: encoders refused, decoders fed 10-bit samples", "vah264enc;vah265dec",
       arguments("1280", "720", "10", "10", "1"),
       {{"vah264enc", "h264", "encode", "Unsupported", host_format, ""},
        {"x264enc", "h264", "encode", "Unsupported", host_format, "cpu"},
        {"vah265dec", "hevc", "decode", "Supported", accepted, "/dev/dri/renderD128"},
        {"avdec_h264", "h264", "decode", "Supported", accepted, "cpu"}},
       {{"avdec_h264", "h264", "decode", "Unknown", no_frame, "cpu"}}, {}},
      {"a hardware decoder found only by its caps, vulkan ones skipped", "orvh264dec;vulkanh264dec", small,
       {{"orvh264dec", "h264", "decode", "Supported", accepted, "/dev/dri/renderD128"}},
       {{"orvh264dec", "h264", "decode", "Supported", accepted, "/dev/dri/renderD128"}}, {"vulkanh264dec"}},
  };
  for (const auto& c : cases) {
    const json document = report_of(c.args, true, c.elements);
    for (const Want& want : c.native) expect_entry(document["videoCodecMatrix"], want, c.name);
    for (const Want& want : c.rtp) expect_entry(document["rtpH264Matrix"], want, std::string{c.name} + " (rtp)");
    for (const char* name : c.absent) {
      for (const char* matrix : {"videoCodecMatrix", "rtpH264Matrix"}) {
        // Compares the backend name alone, in both matrices, since find() would miss the element
        // under an unexpected codec or operation.
        for (const json& entry : document[matrix]) EXPECT_NE(entry["backend"], name) << c.name;
      }
    }
  }
}

// The elements are passed in an order other than the expected one: orvh264dec comes first in the
// list but has to end up behind the va and nv decoders. Whole lists are compared, so an extra
// backend fails as well as a misplaced one.
TEST(ProgramWithStandIns, DecoderOrderNamedFamiliesThenCapsThenSoftware) {
  const json document = report_of(arguments("640", "360", "10", "8"), true,
                                  "orvh264dec@c;nvh264dec@b;varenderD129h264dec+path=/dev/dri/renderD129;vah264dec;"
                                  "vah265dec");
  const json& native = document["videoCodecMatrix"];
  // The va family expands into its siblings (sorted), then nv, then any other hardware, then software by name.
  EXPECT_EQ(backends(native, "h264", "decode"),
            (std::vector<std::string>{"vah264dec", "varenderD129h264dec", "nvh264dec", "orvh264dec", "avdec_h264"}));
  EXPECT_EQ(backends(document["rtpH264Matrix"], "h264", "decode"),
            (std::vector<std::string>{"vah264dec", "varenderD129h264dec", "nvh264dec", "orvh264dec", "avdec_h264"}));
  EXPECT_EQ(backends(native, "hevc", "decode"), (std::vector<std::string>{"vah265dec", "avdec_h265"}));
  // Codec order AV1, HEVC, H.264 for decoders, then for encoders.
  std::vector<std::string> order;
  // Collapses neighbouring rows with the same key, so five "decode h264" rows leave one entry. A
  // group split in two would leave its key twice and fail the comparison.
  for (const json& entry : native) {
    const std::string key = entry["operation"].get<std::string>() + " " + entry["codec"].get<std::string>();
    if (order.empty() || order.back() != key) order.push_back(key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"decode av1", "decode hevc", "decode h264", "encode av1", "encode hevc",
                                             "encode h264"}));
  const auto entry = find(native, "varenderD129h264dec", "h264", "decode");
  ASSERT_TRUE(entry);
  // The id has to be the path given to this element, so two va decoders on different render nodes
  // stay distinguishable.
  EXPECT_EQ((*entry)["gpuId"], "/dev/dri/renderD129");
  EXPECT_EQ((*entry)["gpu"], "/dev/dri/renderD129");
}

// The list depends on whether the bit rate can be changed during playback, not on whether the
// probe succeeded: vah264enc is marked slow and still belongs in it. vaav1enc with norate and
// nvh265enc with fixedrate have to be missing, and so does x264enc as a software encoder.
TEST(ProgramWithStandIns, RateControlListAndSummaries) {
  const json document = report_of(arguments("640", "360", "10", "8"), true,
                                  "vaav1enc+norate;nvh265enc+fixedrate;qsvh264enc;vah264enc+slow;vah265enc");
  const json& native = document["videoCodecMatrix"];
  // Hardware encoders with a bit rate changeable while playing, in matrix order, whatever their verdict.
  std::vector<std::string> expected;
  // Takes the order from the matrix itself, so this test fixes which encoders are listed and that
  // both orders agree, but not what that order is.
  for (const json& entry : native) {
    const std::string name = entry["backend"];
    if (entry["operation"] == "encode" && (name == "vah265enc" || name == "qsvh264enc" || name == "vah264enc"))
      expected.push_back(name);
  }
  // Guards the next comparison: if the encoders were missing from the matrix, an empty list would
  // match an empty rtpRateControl.
  EXPECT_EQ(expected.size(), 3u);
  // The whole array is compared, so an additional name fails too.
  EXPECT_EQ(document["rtpRateControl"], json(expected));
  // H.264 has proven encoders; HEVC has one; AV1's only encoder works.
  EXPECT_EQ(summary(document, "h264"), "Supported");
  EXPECT_EQ(summary(document, "hevc"), "Supported");
  EXPECT_EQ(summary(document, "av1"), "Supported");
}

// Separates "there is no encoder" from "there is one, but it was not proven". The software av1enc
// does not help in the first case, because software encoders other than x264enc are never tried.
TEST(ProgramWithStandIns, SummariesWithoutAWorkingEncoder) {
  const struct {
    const char* name;
    const char* elements;
    const char* av1;
    // Held as JSON because it needs more than two states: false when no encoder exists, and null,
    // written as nullptr, when the question stays open.
    json available;
  } cases[] = {
      {"no AV1 encoder at all", "", "Unsupported", false},
      {"the AV1 encoder ran out of time", "vaav1enc+slow", "Unknown", nullptr},
  };
  for (const auto& c : cases) {
    const json document = report_of(arguments("640", "360", "10", "8"), true, c.elements);
    // Counted so that a report without an AV1 summary, or with two, cannot slip through the loop.
    int av1 = 0;
    for (const json& s : document["encoders"]) {
      if (s["codec"] != "av1") continue;
      ++av1;
      EXPECT_EQ(s["support"], c.av1) << c.name;
      EXPECT_EQ(s["available"], c.available) << c.name;
    }
    EXPECT_EQ(av1, 1) << c.name;
  }
}

// With 4:4:4 both directions fail for different reasons. Encoders are refused because the host
// cannot feed the format, while decoders are run but have no stored sample, so they end without a
// frame.
TEST(ProgramWithStandIns, ChromaFourFourFourHasNoSampleAndNoInputPath) {
  const json document = report_of(arguments("640", "360", "10", "8", "0", "1"), true, "vah264enc;vah264dec");
  std::set<std::string> judged;
  for (const char* matrix : {"videoCodecMatrix", "rtpH264Matrix"}) {
    for (const json& entry : document[matrix]) {
      // Placeholder rows state that a backend is missing, which is a different reason from the two
      // expected here.
      if (entry["backend"] == "GStreamer") continue;
      judged.insert(entry["backend"].get<std::string>());
      EXPECT_EQ(entry["reason"], entry["operation"] == "encode" ? host_format : no_frame) << entry;
    }
  }
  // The stand-ins were judged, not left out.
  EXPECT_TRUE(judged.contains("vah264enc"));
  // Without these two checks the loop would also pass if the program had skipped the hardware
  // elements and left only software rows.
  EXPECT_TRUE(judged.contains("vah264dec"));
}

}  // namespace
}  // namespace orv::video
