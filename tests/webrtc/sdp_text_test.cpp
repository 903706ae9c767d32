/*
 * Table tests that feed SDP text to the fingerprint, trickle, ice-ufrag and media-section
 * functions and compare the results with literal expectations. Rows vary one detail of line
 * endings, repetition or placement at a time. Refusals surface as runtime errors; for fingerprints
 * the error text is itself the expected value.
 */
#include "sdp_text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace orv::internet::webrtc {
namespace {

// What fingerprint() did: the value, or the code it raised.
std::string fingerprint_outcome(const std::string& sdp) {
  try {
    // Success and failure both come back as a string, so one table column can hold either a digest
    // or an error code. An exception not derived from runtime_error would escape and fail the
    // test.
    return fingerprint(sdp);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

const std::string upper = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
// The normal form of the value above: 32 bytes as 64 lower-case digits, without colons.
const std::string lower64 = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
// Differs from the first value in its first byte only, so the conflict row needs a comparison of
// the whole digest.
const std::string other = "00:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

struct FingerprintCase {
  const char* name;
  std::string sdp;
  std::string expected;
};

// Repeating the same digest is accepted, but two different ones are an error rather than
// first-wins. A sha-1 line is refused even after a good sha-256 line, with its own code. The
// malformed rows change one spot each: substr(1) turns "AB:" into "B:", and a G in place of the A
// keeps the length right.
TEST(Fingerprint, ReadsOnlyOneWellFormedSha256Value) {
  const FingerprintCase cases[] = {
      {"upper case folded", "v=0\r\na=fingerprint:sha-256 " + upper + "\r\n", lower64},
      {"no trailing CR", "v=0\na=fingerprint:sha-256 " + upper + "\n", lower64},
      {"same value twice", "a=fingerprint:sha-256 " + upper + "\r\nm=application\r\na=fingerprint:sha-256 " + upper,
       lower64},
      {"two different values", "a=fingerprint:sha-256 " + upper + "\r\na=fingerprint:sha-256 " + other + "\r\n",
       "RTC_FINGERPRINT"},
      {"sha-1", "a=fingerprint:sha-1 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01\r\n",
       "RTC_FINGERPRINT_ALGORITHM"},
      {"sha-1 after a good one", "a=fingerprint:sha-256 " + upper + "\r\na=fingerprint:sha-1 AB\r\n",
       "RTC_FINGERPRINT_ALGORITHM"},
      {"missing", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "RTC_FINGERPRINT"},
      {"one digit short", "a=fingerprint:sha-256 " + upper.substr(1) + "\r\n", "RTC_FINGERPRINT"},
      {"trailing text", "a=fingerprint:sha-256 " + upper + " \r\n", "RTC_FINGERPRINT"},
      {"dash for colon", "a=fingerprint:sha-256 AB-" + upper.substr(3) + "\r\n", "RTC_FINGERPRINT"},
      {"non-hex digit", "a=fingerprint:sha-256 G" + upper.substr(1) + "\r\n", "RTC_FINGERPRINT"},
  };
  for (const auto& c : cases) EXPECT_EQ(fingerprint_outcome(c.sdp), c.expected) << c.name;
}

struct TrickleCase {
  const char* name;
  std::string sdp;
  std::string expected;
};

// Removing a line takes its own terminator with it and leaves its neighbours byte for byte, so
// CRLF, bare LF and a missing final LF all survive.
TEST(LocalTrickleSdp, DropsCandidateLinesAndKeepsEverythingElse) {
  const TrickleCase cases[] = {
      {"candidates dropped, CR kept", "v=0\r\na=candidate:1 1 udp 1 10.0.0.1 9 typ host\r\na=mid:0\r\n",
       "v=0\r\na=mid:0\r\n"},
      {"end of candidates dropped", "a=mid:0\r\na=end-of-candidates\r\n", "a=mid:0\r\n"},
      {"final line without LF stays so", "v=0\na=mid:0", "v=0\na=mid:0"},
      {"dropped final line leaves the LF before it", "v=0\na=candidate:x", "v=0\n"},
      {"only the start of a line counts", "a=x a=candidate:1\n", "a=x a=candidate:1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_trickle_sdp(c.sdp), c.expected) << c.name;
}

TEST(LocalTrickleSdp, RefusesEmptyOversizedOrNulText) {
  // The explicit length 5 keeps the NUL inside the string; without it the text would end after
  // "v=0". 131073 is one byte over the largest size accepted below.
  for (const auto& sdp : {std::string(), std::string(131073, 'v'), std::string("v=0\0\n", 5)}) {
    EXPECT_THROW(local_trickle_sdp(sdp), std::runtime_error);
  }
  EXPECT_EQ(local_trickle_sdp(std::string(131072, 'v')).size(), 131072u);
}

TEST(UfragsByMid, SectionFragmentsWinOverTheSessionFragment) {
  const std::string sdp =
      "v=0\r\na=ice-ufrag:SESS\r\n"
      "m=application 9 x\r\na=mid:0\r\na=ice-ufrag:AAAA\r\n"
      "m=audio 9 x\r\na=mid:1\r\n"
      "m=video 9 x\r\na=ice-ufrag:CCCC\r\na=mid:2\r\n"
      "m=video 9 x\r\na=ice-ufrag:DDDD\r\n";
  // Mid 1 has no fragment of its own and inherits SESS. In the mid 2 section the fragment comes
  // before the mid line and still counts. The last section has no mid, so DDDD has no key and is
  // absent.
  const std::map<std::string, std::string> expected = {{"0", "AAAA"}, {"1", "SESS"}, {"2", "CCCC"}};
  EXPECT_EQ(ufrags_by_mid(sdp), expected);
}

TEST(MediaSections, OnlyAudioOrVideoSectionsCount) {
  EXPECT_TRUE(has_media_section("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"));
  EXPECT_TRUE(has_media_section("m=audio 9 UDP/TLS/RTP/SAVPF 111"));
  EXPECT_FALSE(has_media_section("v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"));
  // The media name has to match as a whole word, not as a prefix.
  EXPECT_FALSE(has_media_section("m=videox"));
}

}  // namespace
}  // namespace orv::internet::webrtc
