// The program's command line, run as the real program: wrong arguments exit 2 with no
// output, unreadable values exit 1 with the reason on standard error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "orv/video/command_line.h"
#include "probe_environment.h"

namespace orv::video {
namespace {

using testing::run_probe;

// The flag goes in front, so value i ends up at argument i + 1.
std::vector<std::string> profile_arguments(std::vector<std::string> values) {
  values.insert(values.begin(), "--orv-codec-profile");
  return values;
}

// In order: width, height, frame rate, bit depth, bit rate, then the low latency, HDR and 4:4:4
// chroma flags. Tests change one value of this accepted set at a time.
const std::vector<std::string> valid{"1920", "1080", "60", "8", "20000000", "1", "0", "0"};

// The index counts values without the flag, so with(0, "640") changes the width. An index beyond
// the last value throws from at().
std::vector<std::string> with(size_t index, std::string value) {
  std::vector<std::string> values = valid;
  values.at(index) = std::move(value);
  return profile_arguments(values);
}

TEST(CommandLine, RefusedArgumentsExitTwoWithoutOutput) {
  // The case names count the flag too: the accepted form has nine arguments, and these lists have
  // one fewer and one more.
  std::vector<std::string> eight = profile_arguments(valid);
  eight.pop_back();
  std::vector<std::string> ten = profile_arguments(valid);
  ten.push_back("0");
  std::vector<std::string> single_dash = profile_arguments(valid);
  single_dash[0] = "-orv-codec-profile";
  std::vector<std::string> other_flag = profile_arguments(valid);
  other_flag[0] = "--orv-codec-profiles";
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"no arguments", {}},
      {"eight values", eight},
      {"ten values", ten},
      {"single dash", single_dash},
      {"other flag", other_flag},
      {"width 0", with(0, "0")},
      {"width 3841", with(0, "3841")},
      {"height 0", with(1, "0")},
      {"height 2161", with(1, "2161")},
      {"fps 0", with(2, "0")},
      {"fps 1001", with(2, "1001")},
      {"bit depth 9", with(3, "9")},
      {"bit depth 12", with(3, "12")},
      {"hdr at 8 bits", with(6, "1")},
  };
  for (const auto& c : cases) {
    const auto run = run_probe(c.arguments, true);
    EXPECT_EQ(run.status, 2) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

// Three kinds of failure, each with its own message: a flag that is neither 0 nor 1, a number that
// does not fit 32 bits, and text that std::stoull rejects. A "-1" is not rejected by stoull; it
// wraps to 2^64 - 1, which then fails as a field or as a flag. 2^64 itself is out of range for
// stoull.
TEST(CommandLine, UnreadableValuesExitOneWithTheReason) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* error;
  } cases[] = {
      {"flag 2", with(5, "2"), "Invalid profile flag\n"},
      {"hdr flag 7", with(6, "7"), "Invalid profile flag\n"},
      {"chroma flag negative", with(7, "-1"), "Invalid profile flag\n"},
      {"width 2^32", with(0, "4294967296"), "Invalid profile field\n"},
      {"bitrate 2^32", with(4, "4294967296"), "Invalid profile field\n"},
      {"negative width wraps", with(0, "-1"), "Invalid profile field\n"},
      {"width letters", with(0, "wide"), "stoull\n"},
      {"empty height", with(1, ""), "stoull\n"},
      {"flag letters", with(5, "yes"), "stoull\n"},
      {"fps beyond 64 bits", with(2, "18446744073709551616"), "stoull\n"},
      // Every value is read before any limit is applied.
      {"bad flag beside bad width", [] {
         // This list already starts with the flag, so index 6 is the low latency value. A width of
         // 99999 alone would exit 2, so the flag message shows that reading comes first.
         auto a = with(0, "99999");
         a[6] = "3";
         return a;
       }(), "Invalid profile flag\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_probe(c.arguments, true);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, c.error) << c.name;
  }
}

// Leading blanks and a plus sign are skipped, reading stops at the first character that is not a
// digit, and the base is 10, so "0010" is 10 and not octal 8.
TEST(CommandLine, ReadsLikeStrtoull) {
  const struct {
    const char* text;
    uint32_t width;
  } cases[] = {{"1920", 1920}, {"  640", 640}, {"+800", 800}, {"1280px", 1280}, {"0010", 10}, {"3840", 3840}};
  for (const auto& c : cases) {
    const auto arguments = with(0, c.text);
    const auto profile = read_profile(std::vector<std::string>(arguments.begin(), arguments.end()));
    ASSERT_TRUE(profile.has_value()) << c.text;
    EXPECT_EQ(profile->width, c.width) << c.text;
    EXPECT_EQ(profile->height, 1080u);
    EXPECT_EQ(profile->bitrate, 20000000u);
    EXPECT_TRUE(profile->low_latency);
    EXPECT_FALSE(profile->hdr);
  }
  // A bit rate has no upper limit below 2^32.
  const auto top = read_profile(with(4, "4294967295"));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->bitrate, 4294967295u);
  // HDR is accepted here because the bit depth is 10; the same flag at 8 bits is refused.
  const auto hdr10 = read_profile(profile_arguments({"640", "360", "30", "10", "1", "0", "1", "1"}));
  ASSERT_TRUE(hdr10.has_value());
  EXPECT_TRUE(hdr10->hdr);
  EXPECT_TRUE(hdr10->chroma444);
}

TEST(CommandLine, WidthFollowedByLettersRunsTheProbe) {
  const auto run = run_probe(profile_arguments({"640px", "360", "30", "8", "2000000", "0", "0", "0"}), true);
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n"));
  // The first newline is also the last character, so the output is exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line";
  const auto document = nlohmann::json::parse(run.out);
  // Without this check an empty matrix would pass the loop below untested.
  ASSERT_FALSE(document["videoCodecMatrix"].empty());
  for (const auto& entry : document["videoCodecMatrix"]) EXPECT_EQ(entry["width"], 640);
}

}  // namespace
}  // namespace orv::video
