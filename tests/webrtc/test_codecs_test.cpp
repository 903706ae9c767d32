// The test suite's host codecs, wired encoder to decoder without the engine:
// numbered pictures go through real GStreamer codecs and their numbers are
// read back from the decoded pixels.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gst_codecs.h"
#include "instant_codecs.h"
#include "test_pictures.h"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

// What the stand-in for the engine received, in arrival order.
class Received {
 public:
  // Holds what the tests compare. The unit's bytes are not kept, so a payload is judged only by
  // the pictures the decoder makes of it.
  struct Unit {
    void* peer;
    std::uint32_t rtp_timestamp;
    std::int64_t timestamp_us;
    std::uint32_t epoch;
    bool keyframe;
  };

  // Both codec callbacks in the tests record the unit here before handing it to the decoder, so a
  // unit counts as received even if the decoder turns it down.
  void add_unit(void* peer, const orv_webrtc_encoded& unit) {
    std::lock_guard lock(mutex_);
    units_.push_back({peer, unit.rtp_timestamp, unit.timestamp_us, unit.epoch, unit.keyframe != 0});
    changed_.notify_all();
  }
  // Wraps the picture as the engine does (one retain) and keeps the record.
  void add_picture(void* peer, const orv_webrtc_frame& frame) {
    // The reference is taken before the frame enters the list, so release_pictures can't give back
    // one that is not yet held.
    frame.retain(frame.user);
    std::lock_guard lock(mutex_);
    pictures_.push_back(frame);
    picture_peers_.push_back(peer);
    changed_.notify_all();
  }
  // Waits for at least this many units and returns false when the limit passes first. Surplus
  // units do not fail the wait, so a test that wants an exact number compares the size afterwards.
  bool wait_units(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return units_.size() >= count; });
  }
  bool wait_pictures(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pictures_.size() >= count; });
  }
  // Returns a copy, so a test can walk the list without the lock while callbacks still append to
  // it.
  std::vector<Unit> units() {
    std::lock_guard lock(mutex_);
    return units_;
  }
  // The copied frames add no references of their own: they lean on the retain from add_picture, so
  // their pixels must be read before release_pictures.
  std::vector<orv_webrtc_frame> pictures() {
    std::lock_guard lock(mutex_);
    return pictures_;
  }
  std::vector<void*> picture_peers() {
    std::lock_guard lock(mutex_);
    return picture_peers_;
  }
  // The engine dropping its wrappers: one release each.
  void release_pictures() {
    std::lock_guard lock(mutex_);
    for (const orv_webrtc_frame& frame : pictures_) frame.release(frame.user);
    // Emptying the list keeps a later call from releasing the same frames twice, and lets a test
    // count pictures from zero again. The peers stay, so after a release the two lists no longer
    // match by index.
    pictures_.clear();
  }

 private:
  std::mutex mutex_;
  // Shared by both lists, so a waiter may wake for the other one; the predicates recheck the size
  // each time.
  std::condition_variable changed_;
  std::vector<Unit> units_;                 // guarded by mutex_
  std::vector<orv_webrtc_frame> pictures_;  // guarded by mutex_
  std::vector<void*> picture_peers_;        // guarded by mutex_
};

// One record serves encoder and decoder, so the two ends agree on codec, size and rate. "h264"
// gets its own profile; the other two codecs tested here share "main".
CodecMedia session_media(const std::string& codec) {
  CodecMedia media;
  media.codec = codec;
  media.codec_profile = codec == "h264" ? "constrained-baseline" : "main";
  media.width = 320;  // small, yet what a session's media record admits
  media.height = 180;
  media.fps = 30;
  media.bitrate_mbps = 3;
  return media;
}

int start(GstEncoder& encoder, const CodecMedia& media) {
  // The text is a named local because start receives a bare pointer and length, which must stay
  // valid for the whole call.
  const std::string text = media.json();
  return encoder.start(text.data(), static_cast<unsigned>(text.size()));
}

// Covers GstDecoder and InstantDecoder. For a GstEncoder the plain overload above wins, since a
// non-template is preferred on an equal match.
template <class Decoder>
int start(Decoder& decoder, const CodecMedia& media) {
  const std::string text = media.json();
  return decoder.start(text.data(), static_cast<unsigned>(text.size()));
}

class GstCodecs : public testing::TestWithParam<const char*> {};

// Each picture goes from encode to the encoder's callback, which records the unit and passes it on
// to the decoder, whose callback records the picture. The numbers read from the pixels at the end
// prove that content, order and timestamps stayed together through both pipelines.
TEST_P(GstCodecs, NumberedPicturesComeBackInOrderWithTheirTimestamps) {
  // Taken before the inner block and compared after it, when codecs, ledgers and records are all
  // destroyed, so any picture still alive by then shows up as a difference.
  const std::int64_t pictures_before = Picture::alive();
  int peer_tag = 0;
  // Only the address matters: the codecs must hand this pointer back unchanged with each unit and
  // picture.
  void* const peer = &peer_tag;
  constexpr int count = 30;
  constexpr int key_request = 15;
  constexpr int suspended_at = 20;
  constexpr std::uint32_t epoch = 7;
  const CodecMedia media = session_media(GetParam());
  {
    // The order of declaration matters. The callbacks capture these objects by reference, and
    // destruction runs backwards: the encoder goes first, then the decoder it feeds, then the
    // ledgers and records that both write to.
    Received received;
    PictureLedger submitted_ledger;
    PictureLedger decoded_ledger;
    GstDecoder decoder(decoded_ledger, [&](void* to, const orv_webrtc_frame& frame) {
      received.add_picture(to, frame);
      return 1;
    });
    GstEncoder encoder([&](void* to, const orv_webrtc_encoded& unit) {
      received.add_unit(to, unit);
      return decoder.decode(to, unit);
    });
    ASSERT_EQ(start(encoder, media), 1) << encoder.last_error();
    ASSERT_EQ(start(decoder, media), 1) << decoder.last_error();
    // Resetting a decoder that has only just started must succeed, and the pictures that follow
    // show that it still decodes.
    ASSERT_EQ(decoder.reset(), 1);

    std::vector<std::uint32_t> numbers;
    std::vector<std::uint32_t> rtp_timestamps;
    std::vector<std::int64_t> capture_times;
    for (int n = 0; n < count; ++n) {
      // Each picture has its own number, so a lost, repeated or swapped picture can't pass for its
      // neighbour.
      const std::uint32_t number = 0x00C0FFEEu + static_cast<std::uint32_t>(n) * 7919u;
      numbers.push_back(number);
      // From this start 65536 ticks remain before the 32-bit wrap: picture 21 gets 0xFFFFF618 and
      // picture 22 gets 464. A step of 3000 is one picture at 30 fps on the 90 kHz RTP video
      // clock.
      rtp_timestamps.push_back(0xFFFF0000u + static_cast<std::uint32_t>(n) * 3000u);  // wraps midway
      capture_times.push_back(5'000'000 + n * 33'333);
      orv_webrtc_frame frame{};
      {
        // Only the encoder's own reference keeps the picture alive after encode.
        PictureRef picture = numbered_picture(media.width, media.height, number);
        frame = submitted_ledger.make_frame(picture, capture_times.back(), rtp_timestamps.back(), epoch);
        if (n == suspended_at) {
          // A rate of zero suspends the encoder, so the encode below answers 0 and yields no unit.
          // Once the rate is restored the same frame is submitted again, which keeps unit n
          // matched to picture n.
          ASSERT_EQ(encoder.rates(0, 0.0), 1);
          EXPECT_EQ(encoder.encode(peer, frame, false), 0) << "a suspended encoder drops";
          ASSERT_EQ(encoder.rates(2'000'000, 30.0), 1);
        }
        ASSERT_EQ(encoder.encode(peer, frame, n == 0 || n == key_request), 1) << "picture " << n;
      }
      // Waiting for each unit before submitting the next picture means the encoder can't hold a
      // picture back until later ones arrive; one that did would time out here.
      ASSERT_TRUE(received.wait_units(n + 1)) << "no unit for picture " << n << ": " << encoder.last_error();
    }
    ASSERT_TRUE(received.wait_pictures(count, 10s))
        << received.pictures().size() << " pictures decoded: " << decoder.last_error();
    // The encoder stops first because its callback calls into the decoder.
    encoder.stop();
    decoder.stop();

    const auto units = received.units();
    // The waits accept surplus units, so this exact comparison is what catches an extra one.
    ASSERT_EQ(units.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
      SCOPED_TRACE("unit " + std::to_string(n));
      EXPECT_EQ(units[n].peer, peer);
      EXPECT_EQ(units[n].rtp_timestamp, rtp_timestamps[n]);
      EXPECT_EQ(units[n].timestamp_us, capture_times[n]);
      EXPECT_EQ(units[n].epoch, epoch);
      // Checked in both directions: a missing key frame fails, and so does one nobody asked for,
      // such as after the suspension at picture 20.
      EXPECT_EQ(units[n].keyframe, n == 0 || n == key_request);
    }
    const auto pictures = received.pictures();
    const auto picture_peers = received.picture_peers();
    ASSERT_EQ(pictures.size(), static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {
      SCOPED_TRACE("picture " + std::to_string(n));
      EXPECT_EQ(picture_peers[n], peer);
      EXPECT_EQ(pictures[n].rtp_timestamp, rtp_timestamps[n]);
      EXPECT_EQ(pictures[n].timestamp_us, capture_times[n]);
      EXPECT_EQ(pictures[n].epoch, epoch);
      EXPECT_EQ(pictures[n].width, media.width);
      EXPECT_EQ(pictures[n].height, media.height);
      // Read after both pipelines are gone: the retain kept each picture intact.
      EXPECT_EQ(read_number(picture_of(pictures[n])), std::optional<std::uint32_t>(numbers[n]));
    }

    const CodecCounters encoded = encoder.counters();
    // 30 encoded pictures plus the one call made while suspended give 31 calls, split into 30
    // delivered and 1 dropped.
    EXPECT_EQ(encoded.calls, static_cast<std::uint64_t>(count + 1));
    EXPECT_EQ(encoded.keyframes, 2u);
    EXPECT_EQ(encoded.dropped, 1u);
    EXPECT_EQ(encoded.delivered, static_cast<std::uint64_t>(count));
    EXPECT_EQ(encoded.refused, 0u);
    EXPECT_EQ(encoded.errors, 0u) << encoder.last_error();
    EXPECT_EQ(encoded.last_bitrate_bps, 2'000'000u);
    const CodecCounters decoded = decoder.counters();
    EXPECT_EQ(decoded.calls, static_cast<std::uint64_t>(count));
    EXPECT_EQ(decoded.keyframes, 2u);
    EXPECT_EQ(decoded.delivered, static_cast<std::uint64_t>(count));
    EXPECT_EQ(decoded.errors, 0u) << decoder.last_error();

    // The records still hold one reference per picture, so the ledger can only balance after this
    // release.
    received.release_pictures();
    const PictureLedger::Counts ledger = decoded_ledger.counts();
    EXPECT_EQ(ledger.made, static_cast<std::uint64_t>(count));
    EXPECT_EQ(ledger.wrapped, static_cast<std::uint64_t>(count));
    EXPECT_EQ(ledger.released, static_cast<std::uint64_t>(count));
    EXPECT_EQ(ledger.outstanding, 0u);
    EXPECT_EQ(ledger.anomalies, 0u);
    // The encoder held submitted pictures by references of its own, never the engine's.
    EXPECT_EQ(submitted_ledger.counts().wrapped, 0u);

    // A stopped encoder starts again, with a key frame first.
    ASSERT_EQ(start(encoder, media), 1) << encoder.last_error();
    {
      PictureRef picture = numbered_picture(media.width, media.height, 1);
      // No key frame is requested, so the key unit expected below must come from the restart
      // itself.
      ASSERT_EQ(encoder.encode(peer, submitted_ledger.make_frame(picture, 1, 1, epoch), false), 1);
    }
    ASSERT_TRUE(received.wait_units(count + 1)) << encoder.last_error();
    EXPECT_TRUE(received.units().back().keyframe);
    encoder.stop();
    // The start count carries over a stop: one start at the top of the test and one here.
    EXPECT_EQ(encoder.counters().started, 2u);
  }
  EXPECT_EQ(Picture::alive(), pictures_before) << "every picture was freed";
}

INSTANTIATE_TEST_SUITE_P(Codecs, GstCodecs, testing::Values("h264", "hevc", "av1"));

// The instant encoder's stored units are real bitstreams: a real decoder shows
// the pictures they were made from (numbered 0 to 4).
class InstantCodecs : public testing::TestWithParam<const char*> {};

// The encoder sends stored units whatever the submitted picture shows, so two numbers are in play:
// the one drawn in the decoded pixels, 0 to 4, and the one carried by the submitted picture, 900
// to 904, found again by RTP timestamp.
TEST_P(InstantCodecs, StoredUnitsDecodeAndPicturesComeBackAtOnce) {
  int peer_tag = 0;
  void* const peer = &peer_tag;
  const CodecMedia media = session_media(GetParam());
  Received received;
  PictureLedger ledger;
  GstDecoder decoder(ledger, [&](void* to, const orv_webrtc_frame& frame) {
    received.add_picture(to, frame);
    return 1;
  });
  InstantEncoder encoder(media.codec, media.width, media.height, [&](void* to, const orv_webrtc_encoded& unit) {
    received.add_unit(to, unit);
    return decoder.decode(to, unit);
  });
  // Four delta units and the key unit make five, so the five pictures below run through the stored
  // sequence once.
  ASSERT_EQ(encoder.delta_units(), 4u);
  ASSERT_EQ(start(decoder, media), 1) << decoder.last_error();
  const std::string text = media.json();
  ASSERT_EQ(encoder.start(text.data(), static_cast<unsigned>(text.size())), 1);

  constexpr int count = 5;
  for (int n = 0; n < count; ++n) {
    PictureRef picture = Picture::create(media.width, media.height);
    picture->set_number(900 + n);  // carried, not drawn
    orv_webrtc_frame frame{};
    // The handle is borrowed and the frame has no retain or release. The picture lives until the
    // end of this pass, which is enough because the unit is delivered before encode returns.
    frame.handle = picture.get();
    frame.width = media.width;
    frame.height = media.height;
    frame.rtp_timestamp = 1000u + 3000u * n;
    frame.timestamp_us = 10 * n;
    frame.epoch = 3;
    ASSERT_EQ(encoder.encode(peer, frame, false), 1);
    // Deliberately no wait: the unit must already be recorded when encode returns.
    ASSERT_EQ(received.units().size(), static_cast<std::size_t>(n + 1)) << "delivered before encode returned";
  }
  ASSERT_TRUE(received.wait_pictures(count)) << decoder.last_error();
  decoder.stop();
  const auto units = received.units();
  const auto pictures = received.pictures();
  for (int n = 0; n < count; ++n) {
    SCOPED_TRACE("picture " + std::to_string(n));
    EXPECT_EQ(units[n].keyframe, n == 0) << "the first unit after start is the key unit";
    EXPECT_EQ(units[n].epoch, 3u);
    EXPECT_EQ(pictures[n].rtp_timestamp, 1000u + 3000u * n);
    EXPECT_EQ(read_number(picture_of(pictures[n])), std::optional<std::uint32_t>(n));
    // For n = 2 the timestamp is 7000: the decoded pixels read 2, while the lookup gives 902.
    EXPECT_EQ(encoder.number_for(1000u + 3000u * n), std::optional<std::uint32_t>(900 + n));
  }
  // A timestamp that was not submitted has no number.
  EXPECT_EQ(encoder.number_for(999u), std::nullopt);
  // Also empties the record, so that the instant decoder's answer below is the only picture in it.
  received.release_pictures();

  // A key frame asked for is the key unit again.
  PictureRef picture = Picture::create(media.width, media.height);
  orv_webrtc_frame frame{};
  frame.handle = picture.get();
  // The real decoder is stopped by now, so only the recorded unit is checked. The size and
  // timestamps stay zero because this check does not look at them.
  ASSERT_EQ(encoder.encode(peer, frame, true), 1);
  EXPECT_TRUE(received.units().back().keyframe);

  // The instant decoder answers inside decode with a picture of the session's
  // size carrying the unit's timestamps.
  PictureLedger instant_ledger;
  InstantDecoder instant(instant_ledger, [&](void* to, const orv_webrtc_frame& delivered) {
    received.add_picture(to, delivered);
    return 1;
  });
  ASSERT_EQ(start(instant, media), 1);
  // The same bytes serve all three codecs, since the answer is checked for its size and timestamps
  // and not for its pixels.
  const std::uint8_t bytes[] = {0, 0, 0, 1, 0x65};
  // Filled by position: bytes, size, RTP timestamp, capture time, key flag, epoch.
  const orv_webrtc_encoded unit{bytes, sizeof bytes, 77'000u, 123'456, 1, 9};
  ASSERT_EQ(instant.decode(peer, unit), 1);
  const auto answered = received.pictures();
  // Read without waiting, so the picture must have been delivered inside decode.
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].rtp_timestamp, 77'000u);
  EXPECT_EQ(answered[0].timestamp_us, 123'456);
  EXPECT_EQ(answered[0].epoch, 9u);
  EXPECT_EQ(answered[0].width, media.width);
  EXPECT_EQ(answered[0].height, media.height);
  received.release_pictures();
  instant.stop();
  // Read after the release and the stop, when no reference may remain.
  EXPECT_EQ(instant_ledger.counts().outstanding, 0u);
  EXPECT_EQ(instant_ledger.counts().anomalies, 0u);
  EXPECT_EQ(ledger.counts().outstanding, 0u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, InstantCodecs, testing::Values("h264", "hevc", "av1"));

// read_number finds what draw_numbered stamped, at every scale.
struct Stamped {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t number;
};

class StampedNumbers : public testing::TestWithParam<Stamped> {};

TEST_P(StampedNumbers, ReadBackExactly) {
  const Stamped& row = GetParam();
  PictureRef picture = numbered_picture(row.width, row.height, row.number);
  // The picture carries its number as a field besides the drawn stamp; this checks the field and
  // the next line the pixels.
  EXPECT_EQ(picture->number(), row.number);
  EXPECT_EQ(read_number(*picture), std::optional<std::uint32_t>(row.number));
}

// The numbers cover all bits clear, all set, alternating, and only the lowest or highest set,
// since a single misread block could go unnoticed with one value.
INSTANTIATE_TEST_SUITE_P(Sizes, StampedNumbers,
                         testing::Values(Stamped{320, 180, 0}, Stamped{320, 180, 0xFFFFFFFFu},
                                         Stamped{320, 180, 0xA5A5A5A5u}, Stamped{160, 144, 1},
                                         Stamped{1280, 720, 0x80000000u}, Stamped{1920, 1080, 123456789u}),
                         [](const testing::TestParamInfo<Stamped>& info) {
                           // GoogleTest needs unique names of letters, digits and underscores. The
                           // number tells the three 320x180 rows apart, as in "320x180_0".
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) + "_" +
                                  std::to_string(info.param.number);
                         });

// The stamp's documented layout at 320x180: 16-pixel blocks from (16, 16),
// eight a row; 2..49 carry the number and its check bits.
void paint_block(Picture& picture, int index, std::uint8_t value) {
  // Block 10 is column 2 of row 1, so its corner is at (48, 32); block 49, the last one used,
  // starts at (32, 112).
  const int left = 16 + 16 * (index % 8);
  const int top = 16 + 16 * (index / 8);
  for (int y = top; y < top + 16; ++y) std::memset(picture.plane(0) + y * picture.stride(0) + left, value, 16);
}

std::uint8_t block_value(const Picture& picture, int index) {
  // Samples the centre of the block, 8 pixels in from its corner: for block 10, row 40 and column
  // 56.
  return picture.plane(0)[(24 + 16 * (index / 8)) * picture.stride(0) + 24 + 16 * (index % 8)];
}

// Pictures without a readable stamp give nothing.
TEST(TestPictures, GarbageAndBlankPicturesGiveNoNumber) {
  // The second plane's offset is the length of the first, so this fills the luma plane and nothing
  // else.
  const auto filled = [](std::uint8_t luma) {
    PictureRef picture = Picture::create(320, 180);
    std::memset(picture->plane(0), luma, picture->offset(1));
    return picture;
  };
  EXPECT_EQ(read_number(*filled(16)), std::nullopt);
  EXPECT_EQ(read_number(*filled(128)), std::nullopt);
  EXPECT_EQ(read_number(*filled(235)), std::nullopt);
  EXPECT_EQ(read_number(*numbered_picture(64, 64, 5)), std::nullopt) << "too small to carry a stamp";

  PictureRef inverted = numbered_picture(320, 180, 42);
  // Inversion turns 16 into 239 and 235 into 20, swapping dark and light blocks. The reader must
  // refuse such a stamp instead of returning a number with its bits flipped.
  for (std::size_t i = 0; i < inverted->offset(1); ++i) inverted->data()[i] = 255 - inverted->data()[i];
  EXPECT_EQ(read_number(*inverted), std::nullopt);

  // A fixed seed gives the same pictures on each run, so a failing trial can be repeated.
  std::mt19937 random(20240611);
  const std::uint32_t stamped = 0x13572468u;
  // Blocks 2..49 repainted with another stamp's values read as that stamp's
  // number (the layout above is right); random values fail the check bits.
  const PictureRef other = numbered_picture(320, 180, 0x0BADCAFEu);
  PictureRef repainted = numbered_picture(320, 180, stamped);
  // Blocks 0 and 1 keep their original paint, so the new number comes from the repainted blocks
  // alone.
  for (int index = 2; index < 50; ++index) paint_block(*repainted, index, block_value(*other, index));
  ASSERT_EQ(read_number(*repainted), std::optional<std::uint32_t>(0x0BADCAFEu));
  for (int trial = 0; trial < 100; ++trial) {
    PictureRef scrambled = numbered_picture(320, 180, stamped);
    // Only the two levels 16 and 235 are painted, so no block is ambiguous and the refusal has to
    // come from the check bits.
    for (int index = 2; index < 50; ++index) paint_block(*scrambled, index, random() % 2 ? 235 : 16);
    EXPECT_EQ(read_number(*scrambled), std::nullopt) << "scrambled trial " << trial;
    PictureRef noise = Picture::create(320, 180);
    // Here the whole luma plane is random, including blocks 0 and 1 and the area around the stamp.
    for (std::size_t i = 0; i < noise->offset(1); ++i) noise->data()[i] = static_cast<std::uint8_t>(random());
    EXPECT_EQ(read_number(*noise), std::nullopt) << "noise trial " << trial;
  }
}

}  // namespace
}  // namespace orv::test
