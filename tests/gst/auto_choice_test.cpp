// "auto" against the report of the real orv-codec-probe: run in a private
// plugin registry with stand-in hardware elements (tests/probe/fake_hardware.c),
// the library picks the hardware element the report marks Supported, and the
// software one when the report says the hardware one is not.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "library_session.h"
#include "probe_environment.h"

namespace orv::test {

constexpr const char* stand_ins = "vah264enc;vah264dec";

namespace {
constexpr std::uint32_t width = 640;
constexpr std::uint32_t height = 360;

// One probe run for the whole process: the report for 640x360 at 30 fps.
const std::string& probe_report() {
  static const std::string report = [] {
    const auto run = orv::video::testing::run_probe(
        {"--orv-codec-profile", "640", "360", "30", "8", "2000000", "1", "0", "0"}, true, stand_ins);
    return run.status == 0 ? run.out : std::string();
  }();
  return report;
}

// The report with the entries of `backend` marked Unsupported.
std::string without(const std::string& report, const std::string& backend) {
  auto document = nlohmann::json::parse(report);
  for (auto& entry : document["videoCodecMatrix"]) {
    if (entry["backend"] == backend) entry["support"] = "Unsupported";
  }
  return document.dump();
}

std::string support_of(const std::string& report, const std::string& backend, const std::string& operation) {
  const auto document = nlohmann::json::parse(report);
  for (const auto& entry : document["videoCodecMatrix"]) {
    if (entry["backend"] == backend && entry["operation"] == operation) return entry["support"];
  }
  return "absent";
}

struct Choice {
  const char* what;
  const char* withheld;  // backend marked Unsupported in the report, or empty
  const char* encoder;   // expected choices
  const char* decoder;
};

void PrintTo(const Choice& row, std::ostream* out) { *out << row.encoder << " and " << row.decoder; }

class AutoChoice : public testing::TestWithParam<Choice> {};

TEST_P(AutoChoice, PicksTheReportsBestSupportedElementAndStreamsWithIt) {
  const Choice& row = GetParam();
  const std::string& report = probe_report();
  ASSERT_FALSE(report.empty()) << "the probe gave no report";
  // The probe itself found both stand-ins and the software elements working.
  ASSERT_EQ(support_of(report, "vah264enc", "encode"), "Supported") << report;
  ASSERT_EQ(support_of(report, "vah264dec", "decode"), "Supported") << report;
  ASSERT_EQ(support_of(report, "x264enc", "encode"), "Supported") << report;
  ASSERT_EQ(support_of(report, "avdec_h264", "decode"), "Supported") << report;
  std::string text = report;
  if (*row.withheld) text = without(without(report, std::string(row.withheld) + "enc"), std::string(row.withheld) + "dec");

  LibraryEncoder encoder("auto", text);
  LibraryDecoder decoder("auto", text);
  ASSERT_NE(encoder.get(), nullptr) << encoder.create_error();
  ASSERT_NE(decoder.get(), nullptr) << decoder.create_error();
  const std::string media = media_json("h264", width, height);
  ASSERT_EQ(encoder.start(media), 1) << encoder.error();
  ASSERT_EQ(decoder.start(media), 1) << decoder.error();
  EXPECT_EQ(encoder.element(), row.encoder);
  EXPECT_EQ(decoder.element(), row.decoder);
  constexpr int count = 8;
  for (int n = 0; n < count; ++n) {
    ASSERT_EQ(encoder.encode(width, height, n, n == 0, 1'000'000 + n * 33'333), 1) << encoder.error();
    ASSERT_TRUE(encoder.wait_units(n + 1)) << encoder.error();
    ASSERT_EQ(decoder.decode(encoder.units()[n]), 1) << decoder.error();
  }
  ASSERT_TRUE(decoder.wait_picture(count - 1)) << decoder.error();
  for (const auto& [rtp, number] : decoder.pictures()) EXPECT_EQ(number, std::optional<std::uint32_t>(rtp));
}

INSTANTIATE_TEST_SUITE_P(Report, AutoChoice,
                         testing::Values(Choice{"hardware_first", "", "vah264enc", "vah264dec"},
                                         Choice{"software_when_hardware_unsupported", "vah264", "x264enc",
                                                "avdec_h264"}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace orv::test

int main(int argc, char** argv) {
  orv::video::testing::prepare_process(orv::test::stand_ins);
  testing::InitGoogleTest(&argc, argv);
  gst_init(&argc, &argv);
  return RUN_ALL_TESTS();
}
