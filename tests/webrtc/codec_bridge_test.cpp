// The codec bridges against the WebRTC library's own codec interfaces: the
// hardware encoder and decoder are driven as the library drives them, with a
// recording host codec (plain C functions) behind the bridges.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_bitrate_allocation.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_codec.h"
#include "media/codec_bridges.h"
#include "media/hardware_codec_factories.h"
#include "media/hardware_decoder.h"
#include "media/hardware_encoder.h"
#include "test_permissions.h"
#include "media/media_profile.h"
#include "media/native_video.h"
#include "modules/video_coding/include/video_codec_interface.h"

namespace orv::test {
namespace {

using orv::internet::webrtc::DecoderBridge;
using orv::internet::webrtc::EncoderBridge;
using orv::internet::webrtc::HardwareDecoder;
using orv::internet::webrtc::HardwareDecoderFactory;
using orv::internet::webrtc::HardwareEncoder;
using orv::internet::webrtc::HardwareEncoderFactory;
using orv::internet::webrtc::Media;
using orv::internet::webrtc::MediaPermissions;
using orv::internet::webrtc::NativeBuffer;
using orv::internet::webrtc::NativeSource;
using Params = std::map<std::string, std::string>;

// The library's codec result codes, written out.
constexpr int ok = 0;
// Negative codes are failures. In these tests this one answers a refused InitEncode, a backend
// that rejects a picture or unit, and an encoder put out of use by a failed rate update.
constexpr int error = -1;
constexpr int bad_parameter = -4;
// Covers more than a codec that was not started: the tests also expect it for a pixel buffer given
// to the encoder, and for work attempted while the permissions withhold effects.
constexpr int uninitialized = -7;
// A positive code: the unit is skipped without being an error, and the library is told to ask the
// sender for a key frame.
constexpr int ok_request_key_frame = 4;

// The fps and bitrate are fixed because tests count on them: rates are capped at 20 Mbit/s and 60
// fps, and media_json_1280 spells out the default record. Changing a default here means changing
// those expectations as well.
Media make_media(const char* codec = "h264", const char* profile = "high", int width = 1280, int height = 720) {
  Media media;
  media.width = width;
  media.height = height;
  media.fps = 60;
  media.bitrate_mbps = 20;
  media.codec = codec;
  media.codec_profile = profile;
  media.fps_mode = "normal";
  return media;
}

// Runs `call` on its own thread and gives up on the whole run when it does not
// return within five seconds (a deadlock fails fast instead of hanging).
template <typename F>
auto bounded(F&& call) {
  // The async launch policy forces a separate thread; a deferred call would run inside get() on
  // this thread and could not be timed out.
  auto future = std::async(std::launch::async, std::forward<F>(call));
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    std::fprintf(stderr, "bounded call did not return within 5 s (deadlock)\n");
    // Returning or throwing would not help here, because the destructor of a future from
    // std::async waits for the call that is stuck. _Exit ends the process without running
    // destructors.
    std::_Exit(1);
  }
  // Hands on the result, which may be void, and rethrows in the test's thread an exception the
  // call threw.
  return future.get();
}

using Permissions = TestPermissions;

// --- A host picture: counts retain and release.

struct Picture {
  // Plain integers, so a Picture may be counted from one thread at a time. Balanced counters mean
  // that no wrapper still holds the picture.
  int retains = 0;
  int releases = 0;
};

void retain_picture(void* user) { ++static_cast<Picture*>(user)->retains; }
void release_picture(void* user) { ++static_cast<Picture*>(user)->releases; }

// The picture serves twice: as the opaque handle that tests compare by address, and as the user
// pointer through which the two callbacks count. The record holds bare pointers, so the picture
// must outlive every copy of it.
orv_webrtc_frame picture_record(Picture& picture, std::uint32_t width = 1280, std::uint32_t height = 720,
                                std::uint32_t epoch = 1) {
  orv_webrtc_frame record{};
  record.handle = &picture;
  record.width = width;
  record.height = height;
  record.timestamp_us = 5000000;
  record.rtp_timestamp = 777;
  record.user = &picture;
  record.retain = retain_picture;
  record.release = release_picture;
  record.epoch = epoch;
  return record;
}

::webrtc::VideoFrame native_frame(const orv_webrtc_frame& record, std::uint32_t rtp_timestamp) {
  // Each call makes a new NativeBuffer and so costs one retain, with its release when the last
  // frame sharing that buffer goes. The capture time comes from the record, but the RTP timestamp
  // is the argument and may differ from the record's own.
  return ::webrtc::VideoFrame::Builder()
      .set_video_frame_buffer(rtc::make_ref_counted<NativeBuffer>(record))
      .set_timestamp_rtp(rtp_timestamp)
      .set_timestamp_us(record.timestamp_us)
      .build();
}

// --- The host encoder: records every call.

struct EncoderHost {
  // The three results are what the host answers, and tests change them between calls. 1 accepts;
  // from encode, 0 means the picture was dropped and another value is an error.
  int start_result = 1;
  int encode_result = 1;
  int rates_result = 1;
  int starts = 0;
  int stops = 0;
  std::string media_json;
  std::vector<orv_webrtc_frame> pictures;  // as given to encode
  std::vector<int> keyframes;
  std::vector<void*> peers;
  std::vector<std::pair<unsigned, double>> rates;
  // When set, encode hands back a 3-byte unit from inside the call.
  EncoderBridge* deliver_from_encode = nullptr;
  // -1 means that no delivery was tried from inside encode; after a try it is 1 if the bridge
  // accepted the unit and 0 if it refused.
  int delivered_from_encode = -1;
};

// Counts the start before answering, so a refused start is counted too. The text is copied by its
// length, without relying on a terminator.
int encoder_start(void* user, const char* json, unsigned len) {
  auto& host = *static_cast<EncoderHost*>(user);
  ++host.starts;
  host.media_json.assign(json, len);
  return host.start_result;
}

// Notes the picture before any delivery and before answering, so dropped and failed pictures
// appear in the lists as well. The record is copied without a retain: its handle may be compared
// later, but the copy does not keep the picture alive.
int encoder_encode(void* user, void* peer, const orv_webrtc_frame* frame, int keyframe) {
  auto& host = *static_cast<EncoderHost*>(user);
  host.pictures.push_back(*frame);
  host.keyframes.push_back(keyframe);
  host.peers.push_back(peer);
  if (host.deliver_from_encode != nullptr) {
    static const std::uint8_t bytes[3] = {0, 0, 1};
    // The unit echoes the picture's RTP timestamp, capture time and epoch, as a real result would.
    // The epoch matters most, since the bridge refuses units whose epoch is not the current one.
    orv_webrtc_encoded unit{bytes, 3, frame->rtp_timestamp, frame->timestamp_us, 1, frame->epoch};
    host.delivered_from_encode = host.deliver_from_encode->encoded_frame(unit) ? 1 : 0;
  }
  return host.encode_result;
}

int encoder_rates(void* user, unsigned bitrate_bps, double fps) {
  auto& host = *static_cast<EncoderHost*>(user);
  // Recorded even when the host is set to refuse, so the list shows the values the bridge passed
  // on after capping them.
  host.rates.emplace_back(bitrate_bps, fps);
  return host.rates_result;
}

void encoder_stop(void* user) { ++static_cast<EncoderHost*>(user)->stops; }

// The members are filled by position: user pointer, start, encode, rates, stop. The table points
// at the host, which must therefore outlive the bridge built on it.
orv_webrtc_video_backend encoder_backend(EncoderHost& host) {
  return {&host, encoder_start, encoder_encode, encoder_rates, encoder_stop};
}

// --- The library side of an encoder: records what it is handed.

struct EncodedRecord {
  // Holds plain values instead of the image, so a recorded unit of 16 MiB costs a few bytes and no
  // encoded buffer is kept alive.
  std::size_t size;
  std::uint8_t last_byte;
  std::uint32_t rtp_timestamp;
  std::int64_t capture_time_ms;
  bool key;
  std::uint32_t width;
  std::uint32_t height;
  ::webrtc::VideoCodecType codec;
  bool non_interleaved;
};

class EncodedRecorder final : public ::webrtc::EncodedImageCallback {
 public:
  Result OnEncodedImage(const ::webrtc::EncodedImage& image, const ::webrtc::CodecSpecificInfo* info) override {
    // The last byte is taken to show that the whole unit arrived and not just its size; an empty
    // image would have none, so it records 0. The packetization mode is read from the H.264 part
    // of the codec information, which has meaning only for H.264 encoders such as those of this
    // fixture.
    images.push_back({image.size(), image.size() > 0 ? image.data()[image.size() - 1] : std::uint8_t{0},
                      image.Timestamp(), image.capture_time_ms_,
                      image._frameType == ::webrtc::VideoFrameType::kVideoFrameKey, image._encodedWidth,
                      image._encodedHeight, info->codecType,
                      info->codecSpecific.H264.packetization_mode ==
                          ::webrtc::H264PacketizationMode::NonInterleaved});
    return Result(Result::OK);
  }
  void OnDroppedFrame(DropReason reason) override {
    // Other drop reasons are ignored, so the count covers just the drops attributed to the
    // encoder.
    if (reason == DropReason::kDroppedByEncoder) ++drops;
  }
  std::vector<EncodedRecord> images;
  int drops = 0;
};

// Compared as a whole string, so key order (alphabetical) and the lack of spaces count. The audio
// fields, bit depth and chroma are not set by make_media and show the defaults of Media.
constexpr char media_json_1280[] =
    R"({"audio_channels":2,"audio_codec":"opus","audio_sample_rate":48000,"bit_depth":8,"bitrate_mbps":20,)"
    R"("chroma":"420","codec":"h264","codec_profile":"high","fps":60,"fps_mode":"normal","height":720,"width":1280})";

// --- Two host threads delivering without pause.

// Keeps each delivery inside the library's callback until the next delivery
// has entered it (at most 100 ms): two threads that deliver without pause then
// have a delivery in flight at every moment, and only deliveries that are no
// longer let in can end that.
class Overlap {
 public:
  // An entry gets a number and wakes the one before it, then waits for a higher number. With two
  // threads, entry 5 stays inside until the other thread brings entry 6, which in turn waits for
  // entry 7.
  void hold() {
    std::unique_lock lock(mutex_);
    const auto mine = ++entries_;
    changed_.notify_all();
    // Waiting releases the mutex, without which the next delivery could not enter. The time limit
    // lets the last delivery leave once no other is let in.
    changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return entries_ > mine; });
  }
  std::uint64_t entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t entries_ = 0;  // guarded by mutex_
};

class OverlappingEncoded final : public ::webrtc::EncodedImageCallback {
 public:
  // Stores nothing from the image, because both delivering threads can be in here at the same
  // moment and only Overlap is locked.
  Result OnEncodedImage(const ::webrtc::EncodedImage&, const ::webrtc::CodecSpecificInfo*) override {
    overlap.hold();
    return Result(Result::OK);
  }
  Overlap overlap;
};

class OverlappingDecoded final : public ::webrtc::DecodedImageCallback {
 public:
  using ::webrtc::DecodedImageCallback::Decoded;
  // Overriding one overload would hide the base class's others, hence the using declaration above.
  // Like its encoder counterpart, it keeps no frame, as two threads run it at once.
  int32_t Decoded(::webrtc::VideoFrame&) override {
    overlap.hold();
    return 0;
  }
  Overlap overlap;
};

// Two threads calling `deliver` until the end of the scope.
class TwoDeliverers {
 public:
  explicit TwoDeliverers(std::function<bool()> deliver) : deliver_(std::move(deliver)) {
    // The threads start in the constructor's body, when all members are already built, including
    // those declared after the callable; a thread therefore finds running_ set from its first
    // look.
    for (auto& thread : threads_) thread = std::thread([this] { run(); });
  }
  ~TwoDeliverers() {
    // The flag must fall before the joins, or the loops would not end. A delivery still held
    // inside Overlap leaves within its 100 ms, so the joins are short unless the codec itself is
    // stuck.
    running_ = false;
    for (auto& thread : threads_) thread.join();
  }
  // The threads hold a pointer to this object, so it must not be copied.
  TwoDeliverers(const TwoDeliverers&) = delete;
  TwoDeliverers& operator=(const TwoDeliverers&) = delete;

 private:
  // The result of a delivery is ignored on purpose of the test: after the codec starts refusing,
  // the threads go on calling, which keeps the pressure up while Release or a registration is
  // waiting.
  void run() {
    while (running_) deliver_();
  }
  // Called by both threads without a lock, so what it captures must bear concurrent use.
  const std::function<bool()> deliver_;
  std::atomic<bool> running_{true};
  std::thread threads_[2];
};

// The deliveries overlap before the codec lets go of its callback.
bool overlapping(Overlap& overlap) {
  // Returns false instead of waiting for good, so a codec that accepts no deliveries fails the
  // test's assertion.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Twenty entries show that deliveries keep coming. Even if each one waited out its full 100 ms
  // they would take about 2 s, well inside the deadline of 5 s.
  while (overlap.entries() < 20) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr std::uint8_t unit_bytes[3] = {0, 0, 1};

// Member order matters: the bridge is declared after the host and the peer tag it points to, so it
// is destroyed before them. Codecs made in a test body are gone before any member is.
class EncoderTest : public ::testing::Test {
 protected:
  // The bridge does not keep the permissions alive, so the fixture holds the shared pointer for
  // the whole test. Tests then switch single permissions through that pointer while the bridge is
  // in use.
  void SetUp() override { bridge->set_permissions(permissions); }

  // The size has to match the bridge's Media for InitEncode to succeed, so tests pass another size
  // to provoke a refusal.
  static ::webrtc::VideoCodec codec(int width = 1280, int height = 720) {
    ::webrtc::VideoCodec settings;
    settings.codecType = ::webrtc::kVideoCodecH264;
    settings.width = static_cast<std::uint16_t>(width);
    settings.height = static_cast<std::uint16_t>(height);
    settings.maxFramerate = 60;
    return settings;
  }

  static int init(HardwareEncoder& encoder, int width = 1280, int height = 720) {
    const auto settings = codec(width, height);
    // No loss notification, one core and a maximum payload of 1200 bytes: ordinary settings, on
    // which none of the expectations here depend.
    return encoder.InitEncode(&settings, ::webrtc::VideoEncoder::Settings(
                                             ::webrtc::VideoEncoder::Capabilities(false), 1, 1200));
  }

  // Creates an encoder without initialising it. Several may share the bridge, but while one is
  // initialised the InitEncode of another is refused.
  std::unique_ptr<HardwareEncoder> encoder() {
    return std::make_unique<HardwareEncoder>(bridge, ::webrtc::SdpVideoFormat("H264"));
  }

  // An initialised encoder with the recorder registered.
  std::unique_ptr<HardwareEncoder> started() {
    auto created = encoder();
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(init(*created), ok);
    created->RegisterEncodeCompleteCallback(&recorder);
    return created;
  }

  static void set_rates(HardwareEncoder& encoder, std::uint32_t bps, double fps) {
    ::webrtc::VideoBitrateAllocation allocation;
    // All of the bitrate goes to the first spatial and temporal layer, so the sum of the
    // allocation is exactly bps. Zero is what the tests use to suspend the encoder.
    allocation.SetBitrate(0, 0, bps);
    encoder.SetRates(::webrtc::VideoEncoder::RateControlParameters(allocation, fps));
  }

  int encode(HardwareEncoder& encoder, const orv_webrtc_frame& record, bool key_requested = false,
             std::uint32_t rtp_timestamp = 9000) {
    const std::vector<::webrtc::VideoFrameType> types = {key_requested ? ::webrtc::VideoFrameType::kVideoFrameKey
                                                                       : ::webrtc::VideoFrameType::kVideoFrameDelta};
    // The frame is a temporary, so its wrapper is released by the time the call has finished
    // unless the encoder kept the frame. That is why tests can compare retains and releases
    // straight afterwards.
    return encoder.Encode(native_frame(record, rtp_timestamp), &types);
  }

  // Its value is unused; its address stands for the peer, and tests check that the host gets the
  // same pointer back.
  int peer_tag = 0;
  EncoderHost host;
  std::shared_ptr<Permissions> permissions = std::make_shared<Permissions>();
  std::shared_ptr<EncoderBridge> bridge =
      std::make_shared<EncoderBridge>(&peer_tag, encoder_backend(host), make_media());
  Picture picture;  // outlives every frame the recorder keeps
  EncodedRecorder recorder;
};

// --- The host decoder.

struct DecoderHost {
  // As for the encoder, 1 accepts and the tests use 0 to refuse. The reset result is separate,
  // because a reset precedes the first key frame and can fail on its own.
  int start_result = 1;
  int decode_result = 1;
  int reset_result = 1;
  int starts = 0;
  int stops = 0;
  int resets = 0;
  std::vector<orv_webrtc_encoded> units;
  std::vector<std::vector<std::uint8_t>> bytes;
  std::vector<void*> peers;
};

int decoder_start(void* user, const char*, unsigned) {
  auto& host = *static_cast<DecoderHost*>(user);
  ++host.starts;
  return host.start_result;
}

int decoder_decode(void* user, void* peer, const orv_webrtc_encoded* unit) {
  auto& host = *static_cast<DecoderHost*>(user);
  // The copied unit still points at the caller's data, so the bytes are copied apart from it and
  // tests read those after the call.
  host.units.push_back(*unit);
  const auto* data = static_cast<const std::uint8_t*>(unit->data);
  host.bytes.emplace_back(data, data + unit->size);
  host.peers.push_back(peer);
  return host.decode_result;
}

void decoder_stop(void* user) { ++static_cast<DecoderHost*>(user)->stops; }

int decoder_reset(void* user) {
  auto& host = *static_cast<DecoderHost*>(user);
  // Failed resets count too; the pause test relies on this when it expects three.
  ++host.resets;
  return host.reset_result;
}

orv_webrtc_decoder_backend decoder_backend(DecoderHost& host) {
  // Again filled by position, but in another order than the encoder's table: stop comes before
  // reset, and there is no rates member.
  return {&host, decoder_start, decoder_decode, decoder_stop, decoder_reset};
}

class DecodedRecorder final : public ::webrtc::DecodedImageCallback {
 public:
  using ::webrtc::DecodedImageCallback::Decoded;
  int32_t Decoded(::webrtc::VideoFrame& frame) override {
    // Copying a frame shares its buffer, so the picture stays retained until the list is cleared.
    // The frame is kept even when result reports a failure, and tests must then clear the list
    // before they count releases.
    frames.push_back(frame);
    return result;
  }
  std::vector<::webrtc::VideoFrame> frames;
  int32_t result = 0;
};

::webrtc::EncodedImage access_unit(std::vector<std::uint8_t> bytes, bool key, std::uint32_t rtp_timestamp = 3000) {
  ::webrtc::EncodedImage image;
  // With no bytes the image gets no buffer at all and has size 0, which is the case the decoder
  // answers with bad_parameter.
  if (!bytes.empty()) image.SetEncodedData(::webrtc::EncodedImageBuffer::Create(bytes.data(), bytes.size()));
  image._frameType = key ? ::webrtc::VideoFrameType::kVideoFrameKey : ::webrtc::VideoFrameType::kVideoFrameDelta;
  image.SetTimestamp(rtp_timestamp);
  return image;
}

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { bridge->set_permissions(permissions); }

  std::unique_ptr<HardwareDecoder> started() {
    // The callback is registered after Configure, so a test that needs a decoder without a
    // callback builds its own instead of calling this.
    auto decoder = std::make_unique<HardwareDecoder>(bridge);
    EXPECT_TRUE(decoder->Configure(::webrtc::VideoDecoder::Settings()));
    decoder->RegisterDecodeCompleteCallback(&recorder);
    return decoder;
  }

  int peer_tag = 0;
  DecoderHost host;
  std::shared_ptr<Permissions> permissions = std::make_shared<Permissions>();
  std::shared_ptr<DecoderBridge> bridge =
      std::make_shared<DecoderBridge>(&peer_tag, decoder_backend(host), make_media());
  Picture picture;  // outlives every frame the recorder keeps
  DecodedRecorder recorder;
};

// ============================================================ media profile

// A Media record holds one of these three codecs; any other ("vp9") is refused
// when the record is read, before any name is derived from it.
TEST(MediaProfile, SdpCodecNames) {
  EXPECT_EQ(orv::internet::webrtc::sdp_codec_name(make_media("h264")), "H264");
  // The codec called hevc in Media has the SDP name H265, the one name here that is more than a
  // change of case.
  EXPECT_EQ(orv::internet::webrtc::sdp_codec_name(make_media("hevc", "main")), "H265");
  EXPECT_EQ(orv::internet::webrtc::sdp_codec_name(make_media("av1", "main")), "AV1");
}

TEST(MediaProfile, ProfileMatchesTable) {
  struct Row {
    const char* codec;
    const char* profile;
    const char* name;
    Params parameters;
    bool matches;
  };
  // A profile-level-id is three hex bytes: profile, constraint flags, level. In 640c1f the profile
  // is 64 (high), the flags 0c make it constrained high, and the level is 1f, or 31, for 3.1. So
  // 64001f and 640034 both match high, while 42e01f differs from 42001f by its flags alone.
  const Row rows[] = {
      // H.264 by profile-level-id (level not compared).
      {"h264", "high", "H264", {{"profile-level-id", "640c1f"}}, false},  // constrained high
      {"h264", "high", "H264", {{"profile-level-id", "64001f"}}, true},
      {"h264", "high", "H264", {{"profile-level-id", "640034"}}, true},   // level 5.2
      {"h264", "high", "H264", {{"profile-level-id", "42e01f"}}, false},
      {"h264", "main", "H264", {{"profile-level-id", "4d001f"}}, true},
      {"h264", "main", "H264", {{"profile-level-id", "64001f"}}, false},
      {"h264", "baseline", "H264", {{"profile-level-id", "42001f"}}, true},
      {"h264", "baseline", "H264", {{"profile-level-id", "42e01f"}}, false},
      {"h264", "constrained-baseline", "H264", {{"profile-level-id", "42e01f"}}, true},
      {"h264", "constrained-baseline", "H264", {}, true},  // the RFC 6184 default
      {"h264", "high", "H264", {{"profile-level-id", "zz001f"}}, false},
      {"h264", "high", "H265", {{"profile-level-id", "64001f"}}, false},
      // H.265 by profile-id.
      {"hevc", "main", "H265", {}, true},
      {"hevc", "main", "H265", {{"profile-id", "1"}}, true},
      {"hevc", "main", "H265", {{"profile-id", "2"}}, false},
      {"hevc", "main", "H265", {{"profile-id", "01"}}, false},
      {"hevc", "main", "H264", {}, false},
      // AV1 by profile.
      {"av1", "main", "AV1", {}, true},
      {"av1", "main", "AV1", {{"profile", "0"}}, true},
      {"av1", "main", "AV1", {{"profile", "1"}}, false},
      {"av1", "main", "H265", {}, false},
  };
  for (const auto& row : rows) {
    const ::webrtc::SdpVideoFormat format(row.name, row.parameters);
    // The format name is checked as well as the parameters: H265 with a high H.264
    // profile-level-id is refused. For H.265 and AV1, missing parameters count as the main
    // profile, while the text 01 does not pass for 1.
    EXPECT_EQ(orv::internet::webrtc::profile_matches(format, make_media(row.codec, row.profile)), row.matches)
        << row.codec << "/" << row.profile << " vs " << format.ToString();
  }
}

::webrtc::RtpCodecCapability capability(const char* name, std::optional<int> payload_type, Params parameters = {}) {
  ::webrtc::RtpCodecCapability codec;
  codec.kind = cricket::MEDIA_TYPE_VIDEO;
  codec.name = name;
  codec.clock_rate = 90000;
  // Left unset when none is given, so the table can hold a codec without a payload type and check
  // that it is still listed.
  if (payload_type) codec.preferred_payload_type = *payload_type;
  codec.parameters = std::move(parameters);
  return codec;
}

// Writes one word per codec, with the associated payload type of an rtx entry in brackets:
// H264/102 rtx/103(102). A missing payload type is written as a dash, as in AV1/-. One string
// makes both content and order comparable.
std::string describe(const std::vector<::webrtc::RtpCodecCapability>& codecs) {
  std::string text;
  for (const auto& codec : codecs) {
    if (!text.empty()) text += " ";
    text += codec.name + "/" + (codec.preferred_payload_type ? std::to_string(*codec.preferred_payload_type) : "-");
    const auto apt = codec.parameters.find("apt");
    if (apt != codec.parameters.end()) text += "(" + apt->second + ")";
  }
  return text;
}

TEST(MediaProfile, CodecPreferenceTable) {
  // The order is deliberate: the rtx entry for payload type 104 stands last, behind unrelated
  // codecs, to show that it is found by its apt parameter and not by its place. Payload type 98 is
  // an rtx entry without apt.
  const std::vector<::webrtc::RtpCodecCapability> capabilities = {
      capability("H264", 100, {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}}),
      capability("rtx", 101, {{"apt", "100"}}),
      capability("H264", 102, {{"profile-level-id", "64001f"}, {"packetization-mode", "1"}}),
      capability("rtx", 103, {{"apt", "102"}}),
      capability("VP8", 96),
      capability("rtx", 97, {{"apt", "96"}}),
      capability("rtx", 98),
      capability("H264", 104, {{"profile-level-id", "640034"}, {"packetization-mode", "0"}}),
      capability("H265", 106, {{"profile-id", "2"}}),
      capability("H265", 108),
      capability("rtx", 109, {{"apt", "108"}}),
      capability("AV1", std::nullopt),
      capability("red", 110),
      capability("ulpfec", 111),
      capability("rtx", 105, {{"apt", "104"}}),
  };
  struct Row {
    const char* codec;
    const char* profile;
    const char* expected;
  };
  // For h264 high, 102 and 104 match while 100 is constrained high. The rtx entries follow the
  // codecs: 103 and 105 point at kept codecs and 98 points at none in particular, whereas 101 and
  // 97 belong to codecs left out. With no match, as for h264 main, the result is empty and not a
  // lone rtx/98.
  const Row rows[] = {
      {"h264", "high", "H264/102 H264/104 rtx/103(102) rtx/98 rtx/105(104)"},
      {"h264", "main", ""},
      {"hevc", "main", "H265/108 rtx/98 rtx/109(108)"},
      {"av1", "main", "AV1/- rtx/98"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(describe(orv::internet::webrtc::video_codec_preferences(capabilities, make_media(row.codec, row.profile))),
              row.expected)
        << row.codec << "/" << row.profile;
  }
}

// ============================================================ native video

TEST(NativeVideo, BufferIsNativeWithoutPixelsAndRetainsOnce) {
  // Declared outside the block, since the buffer's release callback writes to it when the block
  // ends.
  Picture picture;
  {
    auto buffer = rtc::make_ref_counted<NativeBuffer>(picture_record(picture, 1366, 768));
    EXPECT_EQ(picture.retains, 1);
    EXPECT_EQ(buffer->type(), ::webrtc::VideoFrameBuffer::Type::kNative);
    EXPECT_EQ(buffer->width(), 1366);
    EXPECT_EQ(buffer->height(), 768);
    // There are no pixels to read, so conversion, cropping and scaling all answer null. Code that
    // uses such a buffer must go through its record.
    EXPECT_EQ(buffer->ToI420(), nullptr);
    EXPECT_EQ(buffer->CropAndScale(1, 0, 1364, 768, 1364, 768), nullptr);
    EXPECT_EQ(buffer->Scale(640, 360), nullptr);
    EXPECT_EQ(buffer->record().handle, &picture);
    auto frame = native_frame(buffer->record(), 1);
    frame = native_frame(buffer->record(), 2);  // two more wrappers, each its own retain/release
    // One retain for the buffer and one for each of the two frames. Assigning the second frame
    // drops the first one's wrapper, which gives the single release so far; the end of the block
    // brings the other two.
    EXPECT_EQ(picture.retains, 3);
    EXPECT_EQ(picture.releases, 1);
  }
  EXPECT_EQ(picture.retains, 3);
  EXPECT_EQ(picture.releases, 3);

  // A record without retain and release is carried all the same.
  orv_webrtc_frame bare = picture_record(picture);
  bare.retain = nullptr;
  bare.release = nullptr;
  { auto buffer = rtc::make_ref_counted<NativeBuffer>(bare); }
  EXPECT_EQ(picture.retains, 3);
  EXPECT_EQ(picture.releases, 3);
}

class FrameSink final : public rtc::VideoSinkInterface<::webrtc::VideoFrame> {
 public:
  // Keeps a copy of the frame and with it a reference to the buffer, so the picture is not
  // released before the list is cleared.
  void OnFrame(const ::webrtc::VideoFrame& frame) override { frames.push_back(frame); }
  std::vector<::webrtc::VideoFrame> frames;
};

TEST(NativeVideo, SourceBroadcastsSubmittedRecordsSynchronously) {
  auto source = rtc::make_ref_counted<NativeSource>();
  EXPECT_TRUE(source->is_screencast());
  // A fatal check, because the next line reads the optional's value. An empty answer would leave
  // the decision on denoising to the library, whereas false rules it out.
  ASSERT_TRUE(source->needs_denoising().has_value());
  EXPECT_FALSE(*source->needs_denoising());
  EXPECT_FALSE(source->remote());
  EXPECT_EQ(source->state(), ::webrtc::MediaSourceInterface::kLive);

  // The library attaches its sinks through the source interface.
  ::webrtc::VideoTrackSourceInterface& attached = *source;
  FrameSink sink;
  attached.AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  Picture picture;
  // An epoch other than the default 1 shows that the source passes the record's value through
  // unchanged.
  auto record = picture_record(picture, 1280, 720, 3);
  record.timestamp_us = 123456789;
  record.rtp_timestamp = 424242;
  source->submit(record);
  // Checked right after submit with no waiting, which holds only if the sinks are called before
  // submit returns.
  ASSERT_EQ(sink.frames.size(), 1u);
  const auto& frame = sink.frames[0];
  EXPECT_EQ(frame.timestamp_us(), 123456789);
  EXPECT_EQ(frame.timestamp(), 424242u);
  const auto* carried = orv::internet::webrtc::native_record(frame.video_frame_buffer().get());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->handle, &picture);
  EXPECT_EQ(carried->epoch, 3u);
  // One retain although the sink copied the frame: copies share the one buffer that submit made.
  EXPECT_EQ(picture.retains, 1);
  EXPECT_EQ(picture.releases, 0);
  sink.frames.clear();
  EXPECT_EQ(picture.releases, 1);

  // Without a sink the frame goes nowhere and is released at once.
  attached.RemoveSink(&sink);
  source->submit(record);
  // The record is wrapped even when nobody listens, so the retain count still rises, and the
  // release follows before submit returns.
  EXPECT_EQ(picture.retains, 2);
  EXPECT_EQ(picture.releases, 2);
  EXPECT_TRUE(sink.frames.empty());

  // A pixel buffer is not a native record.
  EXPECT_EQ(orv::internet::webrtc::native_record(::webrtc::I420Buffer::Create(16, 16).get()), nullptr);
}

// ============================================================ encoder

TEST_F(EncoderTest, InfoDescribesTheHardwareEncoder) {
  const auto info = encoder()->GetEncoderInfo();
  EXPECT_EQ(info.implementation_name, "ORV GPU");
  EXPECT_TRUE(info.is_hardware_accelerated);
  EXPECT_TRUE(info.supports_native_handle);
  EXPECT_EQ(info.requested_resolution_alignment, 2);
  // Without thresholds the library does not scale the picture down for quality, which would need
  // pixels that a native buffer cannot give. The encoder also expects exactly the size in Media.
  EXPECT_FALSE(info.scaling_settings.thresholds.has_value());
  EXPECT_EQ(HardwareEncoder(bridge, ::webrtc::SdpVideoFormat("H265")).codec_type(), ::webrtc::kVideoCodecH265);
  EXPECT_EQ(HardwareEncoder(bridge, ::webrtc::SdpVideoFormat("AV1")).codec_type(), ::webrtc::kVideoCodecAV1);
  EXPECT_EQ(HardwareEncoder(bridge, ::webrtc::SdpVideoFormat("H264")).codec_type(), ::webrtc::kVideoCodecH264);
}

TEST_F(EncoderTest, InitStartsTheHostWithTheMediaJson) {
  auto first = encoder();
  // The size in the codec settings equals the one in Media, and the host receives the whole Media
  // record as JSON, not just what the library configured.
  ASSERT_EQ(init(*first), ok);
  EXPECT_EQ(host.starts, 1);
  EXPECT_EQ(host.media_json, media_json_1280);
  // Initialising again stops the host encoder first.
  ASSERT_EQ(init(*first), ok);
  EXPECT_EQ(host.starts, 2);
  EXPECT_EQ(host.stops, 1);
  first->Release();
  // The two stops pair with the two starts: one from the second InitEncode and one from Release.
  EXPECT_EQ(host.stops, 2);

  // The binding's Media replaces the configured one.
  bridge->set_media(make_media("h264", "high", 1920, 1080));
  // The new Media is in force at once, so the size accepted before is now refused. The encoder was
  // released first, so this is a fresh start and not a change to a running encoder.
  EXPECT_EQ(init(*first, 1280, 720), error);
  ASSERT_EQ(init(*first, 1920, 1080), ok);
  EXPECT_NE(host.media_json.find(R"("height":1080)"), std::string::npos);
}

TEST_F(EncoderTest, InitRefusals) {
  struct Row {
    const char* name;
    int width;
    int height;
    int missing;  // backend member cleared: 1 start, 2 encode, 3 rates, 4 stop
    bool native;
  };
  const Row rows[] = {
      {"narrower", 1278, 720, 0, true}, {"taller", 1280, 722, 0, true}, {"no start", 1280, 720, 1, true},
      {"no encode", 1280, 720, 2, true}, {"no rates", 1280, 720, 3, true}, {"no stop", 1280, 720, 4, true},
      {"not native", 1280, 720, 0, false},
  };
  for (const auto& row : rows) {
    // A new host for every row, so that its start count belongs to that row alone.
    EncoderHost refused_host;
    auto backend = encoder_backend(refused_host);
    if (row.missing == 1) backend.start = nullptr;
    if (row.missing == 2) backend.encode = nullptr;
    if (row.missing == 3) backend.rates = nullptr;
    if (row.missing == 4) backend.stop = nullptr;
    auto refused_bridge = std::make_shared<EncoderBridge>(&peer_tag, backend, make_media());
    auto row_permissions = std::make_shared<Permissions>();
    row_permissions->native = row.native;
    refused_bridge->set_permissions(row_permissions);
    HardwareEncoder refused(refused_bridge, ::webrtc::SdpVideoFormat("H264"));
    // Each row breaks one condition and keeps the rest valid. The start count of 0 shows that the
    // checks come before the host is called, so a refusal needs no stop.
    EXPECT_EQ(init(refused, row.width, row.height), error) << row.name;
    EXPECT_EQ(refused_host.starts, 0) << row.name;
  }
  // No settings at all.
  EXPECT_EQ(encoder()->InitEncode(nullptr, ::webrtc::VideoEncoder::Settings(
                                               ::webrtc::VideoEncoder::Capabilities(false), 1, 1200)),
            error);
  // Permissions never installed, or the peer gone.
  auto orphan = std::make_shared<EncoderBridge>(&peer_tag, encoder_backend(host), make_media());
  HardwareEncoder unpermitted(orphan, ::webrtc::SdpVideoFormat("H264"));
  EXPECT_EQ(init(unpermitted), error);
  // The only owner is the temporary, and the bridge does not extend its life. Permissions that
  // have expired are treated like permissions that were not set.
  orphan->set_permissions(std::make_shared<Permissions>());  // expires at once
  EXPECT_EQ(init(unpermitted), error);
  // The last bridge uses the fixture's host, so this one count covers the missing settings and
  // both cases of missing permissions.
  EXPECT_EQ(host.starts, 0);
}

TEST_F(EncoderTest, OneCurrentEncoderPerBridge) {
  auto first = started();
  auto second = encoder();
  // The refusal leaves the first encoder running: the host sees neither another start nor a stop.
  EXPECT_EQ(init(*second), error);
  EXPECT_EQ(host.starts, 1);
  first->Release();
  EXPECT_EQ(host.stops, 1);
  ASSERT_EQ(init(*second), ok);
  EXPECT_EQ(host.starts, 2);
  // Deliveries now go to the second encoder, which has no callback yet.
  static const std::uint8_t bytes[1] = {7};
  // The values are data, size, RTP timestamp, capture time, key frame flag and epoch. All are
  // acceptable, so the missing callback is what causes the refusal.
  EXPECT_FALSE(bridge->encoded_frame({bytes, 1, 1, 0, 1, 1}));
  second->RegisterEncodeCompleteCallback(&recorder);
  EXPECT_TRUE(bridge->encoded_frame({bytes, 1, 1, 0, 1, 1}));
  // Destroying the current encoder stops the host encoder and frees the bridge.
  second.reset();
  EXPECT_EQ(host.stops, 2);
  EXPECT_FALSE(bridge->encoded_frame({bytes, 1, 1, 0, 1, 1}));
  // Proves that the bridge is free again. The encoder is a temporary and gives the bridge back at
  // the end of the statement.
  EXPECT_EQ(init(*encoder()), ok);

  // A refused start leaves no encoder current, and the host was stopped.
  EncoderHost fresh_host;
  fresh_host.start_result = 0;
  auto fresh = std::make_shared<EncoderBridge>(&peer_tag, encoder_backend(fresh_host), make_media());
  fresh->set_permissions(permissions);
  HardwareEncoder a(fresh, ::webrtc::SdpVideoFormat("H264"));
  HardwareEncoder b(fresh, ::webrtc::SdpVideoFormat("H264"));
  EXPECT_EQ(init(a), error);
  // The host is stopped even though its start answered 0, so a host must bear a stop after a start
  // it refused.
  EXPECT_EQ(fresh_host.stops, 1);
  fresh_host.start_result = 1;
  EXPECT_EQ(init(b), ok);
}

TEST_F(EncoderTest, EncodedFrameChecks) {
  auto current = started();
  // The limit is 16777216 bytes, or 2 to the power of 24, and is itself allowed. The marker in the
  // last byte proves that the end of the largest unit is still handed over.
  std::vector<std::uint8_t> largest(16777216, 0);
  largest.back() = 0x5a;
  std::vector<std::uint8_t> too_large(16777217, 0);
  struct Row {
    const char* name;
    const void* data;
    std::uint32_t size;
    std::uint32_t epoch;
    bool accepted;
  };
  const Row rows[] = {
      {"size 0", largest.data(), 0, 1, false},
      {"size 16777217", too_large.data(), 16777217, 1, false},
      {"null data", nullptr, 4, 1, false},
      {"epoch 2", largest.data(), 4, 2, false},
      {"epoch 0", largest.data(), 4, 0, false},
      {"size 16777216", largest.data(), 16777216, 1, true},
  };
  for (const auto& row : rows) {
    // The rows with a wrong epoch use valid data and the rows with a bad size use the current
    // epoch 1, so each refusal has a single cause.
    const orv_webrtc_encoded unit{row.data, row.size, 90000, 1999, 0, row.epoch};
    EXPECT_EQ(bridge->encoded_frame(unit), row.accepted) << row.name;
  }
  // The refused rows must not reach the library's callback, which leaves the one row at the limit.
  ASSERT_EQ(recorder.images.size(), 1u);
  EXPECT_EQ(recorder.images[0].size, 16777216u);
  EXPECT_EQ(recorder.images[0].last_byte, 0x5a);

  // What the library is handed.
  static const std::uint8_t bytes[4] = {0, 0, 1, 0x65};
  ASSERT_TRUE(bridge->encoded_frame({bytes, 4, 123456, 7654321, 1, 1}));
  // Capture times come in microseconds and go out in milliseconds: 7654321 becomes 7654. The
  // negative value tells the two roundings apart, since -1999 gives -1 when truncated but would
  // give -2 when rounded down.
  ASSERT_TRUE(bridge->encoded_frame({bytes, 4, 123457, -1999, 0, 1}));
  ASSERT_EQ(recorder.images.size(), 3u);
  const auto& key = recorder.images[1];
  EXPECT_EQ(key.size, 4u);
  EXPECT_EQ(key.last_byte, 0x65);
  EXPECT_EQ(key.rtp_timestamp, 123456u);
  EXPECT_EQ(key.capture_time_ms, 7654);
  EXPECT_TRUE(key.key);
  EXPECT_EQ(key.width, 1280u);
  EXPECT_EQ(key.height, 720u);
  EXPECT_EQ(key.codec, ::webrtc::kVideoCodecH264);
  EXPECT_TRUE(key.non_interleaved);
  EXPECT_FALSE(recorder.images[2].key);
  EXPECT_EQ(recorder.images[2].capture_time_ms, -1);  // truncated toward zero

  // Refused without effects, and after release.
  permissions->effects = false;
  // Both refusals use a unit that was acceptable a moment before; the first is undone by restoring
  // the permission, the second is lasting because the encoder has been released.
  EXPECT_FALSE(bridge->encoded_frame({bytes, 4, 1, 0, 1, 1}));
  permissions->effects = true;
  current->Release();
  EXPECT_FALSE(bridge->encoded_frame({bytes, 4, 1, 0, 1, 1}));
  EXPECT_EQ(recorder.images.size(), 3u);
}

TEST_F(EncoderTest, EncodeRefusals) {
  auto current = encoder();
  EXPECT_EQ(encode(*current, picture_record(picture)), uninitialized);  // not initialised
  ASSERT_EQ(init(*current), ok);
  current->RegisterEncodeCompleteCallback(&recorder);
  const std::vector<::webrtc::VideoFrameType> delta = {::webrtc::VideoFrameType::kVideoFrameDelta};
  // A valid frame of the right size, so what makes the encoder refuse it is the missing native
  // record.
  const auto pixels = ::webrtc::VideoFrame::Builder()
                          .set_video_frame_buffer(::webrtc::I420Buffer::Create(1280, 720))
                          .set_timestamp_rtp(1)
                          .build();
  EXPECT_EQ(current->Encode(pixels, &delta), uninitialized);
  permissions->effects = false;
  EXPECT_EQ(encode(*current, picture_record(picture)), uninitialized);
  permissions->effects = true;
  EXPECT_EQ(encode(*current, picture_record(picture, 1278, 720)), bad_parameter);
  EXPECT_TRUE(host.pictures.empty());
  // A refusal is reported through the return value alone; counting it as a drop too would report
  // one picture twice.
  EXPECT_EQ(recorder.drops, 0);
  // Every wrapper was released once.
  EXPECT_EQ(picture.retains, 3);
  EXPECT_EQ(picture.releases, 3);
}

TEST_F(EncoderTest, EncodeHandsTheRecordToTheHost) {
  auto current = started();
  host.deliver_from_encode = bridge.get();
  auto record = picture_record(picture);
  record.rtp_timestamp = 1;  // replaced by the frame's
  // The host calls encoded_frame on the thread that is still inside Encode. A lock that is held
  // across the host call and taken again by the delivery would block here for good, so the call
  // runs under a time limit.
  EXPECT_EQ(bounded([&] { return encode(*current, record, false, 45000); }), ok);
  ASSERT_EQ(host.pictures.size(), 1u);
  EXPECT_EQ(host.pictures[0].handle, &picture);
  EXPECT_EQ(host.pictures[0].rtp_timestamp, 45000u);
  EXPECT_EQ(host.pictures[0].timestamp_us, 5000000);
  EXPECT_EQ(host.peers[0], &peer_tag);
  // The host delivered from inside encode: accepted, no deadlock.
  EXPECT_EQ(host.delivered_from_encode, 1);
  ASSERT_EQ(recorder.images.size(), 1u);
  EXPECT_EQ(recorder.images[0].rtp_timestamp, 45000u);
  // Although the host kept the record and delivered a unit, the one wrapper made for the frame was
  // released when the call ended.
  EXPECT_EQ(picture.retains, 1);
  EXPECT_EQ(picture.releases, 1);
}

TEST_F(EncoderTest, KeyFrames) {
  auto current = started();
  // Pending after start: the first picture is a key frame even when the library asks for a delta.
  EXPECT_EQ(encode(*current, picture_record(picture), false), ok);
  // The pending request was used up by the first picture, so this one is a delta.
  EXPECT_EQ(encode(*current, picture_record(picture), false), ok);
  EXPECT_EQ(encode(*current, picture_record(picture), true), ok);
  bridge->request_key_frame();
  EXPECT_EQ(encode(*current, picture_record(picture), false), ok);
  // A dropped key frame (encode answers 0) is reported and asked for again.
  bridge->request_key_frame();
  host.encode_result = 0;
  EXPECT_EQ(encode(*current, picture_record(picture), false), ok);
  EXPECT_EQ(recorder.drops, 1);
  host.encode_result = 1;
  EXPECT_EQ(encode(*current, picture_record(picture), false), ok);
  // A dropped delta frame asks for nothing.
  host.encode_result = 0;
  EXPECT_EQ(encode(*current, picture_record(picture), false), ok);
  host.encode_result = 1;
  EXPECT_EQ(encode(*current, picture_record(picture), false), ok);
  // In order: pending after start, plain delta, asked for by the library, requested on the bridge,
  // requested but dropped, its repeat, a dropped delta, a plain delta. The sixth entry is the
  // point: a dropped key frame leaves the request standing, while the seventh leaves none for the
  // eighth.
  EXPECT_EQ(host.keyframes, (std::vector<int>{1, 0, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(recorder.drops, 2);
  // Any other answer is an encoder error.
  host.encode_result = 2;
  EXPECT_EQ(encode(*current, picture_record(picture), false), error);
  EXPECT_EQ(recorder.drops, 2);
  // Eight encodes from the list plus the one that failed; a picture is released whatever the host
  // answered.
  EXPECT_EQ(picture.retains, 9);
  EXPECT_EQ(picture.releases, 9);
}

TEST_F(EncoderTest, RatesSuspendAndFail) {
  auto current = started();
  set_rates(*current, 50000000, 30.0);  // capped at Media's 20 Mbit/s; fps the smaller
  set_rates(*current, 8000000, 90.0);
  set_rates(*current, 0, 30.0);
  ASSERT_EQ(host.rates.size(), 3u);
  // The bitrate becomes the smaller of the request and 20 Mbit/s, and the frame rate the smaller
  // of the request and 60. So 50 Mbit/s at 30 fps gives 20 at 30, and 8 at 90 gives 8 at 60. A
  // bitrate of zero also sets the frame rate to zero.
  EXPECT_EQ(host.rates[0], (std::pair<unsigned, double>(20000000, 30.0)));
  EXPECT_EQ(host.rates[1], (std::pair<unsigned, double>(8000000, 60.0)));
  EXPECT_EQ(host.rates[2], (std::pair<unsigned, double>(0, 0.0)));

  // Suspended: every picture is reported dropped and never reaches the host;
  // deliveries are refused.
  EXPECT_EQ(encode(*current, picture_record(picture)), ok);
  EXPECT_EQ(encode(*current, picture_record(picture)), ok);
  EXPECT_EQ(recorder.drops, 2);
  EXPECT_TRUE(host.pictures.empty());
  static const std::uint8_t bytes[1] = {1};
  EXPECT_FALSE(bridge->encoded_frame({bytes, 1, 1, 0, 1, 1}));
  set_rates(*current, 4000000, 60.0);
  EXPECT_EQ(encode(*current, picture_record(picture)), ok);
  // The next positive bitrate ends the suspension without a new InitEncode.
  EXPECT_EQ(host.pictures.size(), 1u);
  EXPECT_EQ(recorder.drops, 2);

  // Ignored without effects.
  permissions->effects = false;
  set_rates(*current, 0, 30.0);
  permissions->effects = true;
  // Three updates from the start of the test and the one that resumed make four. Had the fifth
  // come through, its zero bitrate would have suspended the encoder again.
  EXPECT_EQ(host.rates.size(), 4u);

  // A refused rate update fails the encoder until the next start.
  host.rates_result = 0;
  set_rates(*current, 4000000, 60.0);
  EXPECT_EQ(encode(*current, picture_record(picture)), error);
  host.rates_result = 1;
  set_rates(*current, 4000000, 60.0);
  // The failure sticks: a later update that the host would accept does not revive the encoder, and
  // only InitEncode does.
  EXPECT_EQ(encode(*current, picture_record(picture)), error);
  ASSERT_EQ(init(*current), ok);
  EXPECT_EQ(encode(*current, picture_record(picture)), ok);
  // No frame-rate target fails it too.
  set_rates(*current, 4000000, 0.0);
  EXPECT_EQ(encode(*current, picture_record(picture)), error);
  // The two pictures that got through: the one after resuming and the one after the second start.
  // Failed and suspended encodes stop short of the host.
  EXPECT_EQ(host.pictures.size(), 2u);
  EXPECT_EQ(picture.retains, picture.releases);
}

TEST_F(EncoderTest, PauseDropsOlderPictures) {
  auto current = started();
  EXPECT_EQ(encode(*current, picture_record(picture, 1280, 720, 1)), ok);
  EXPECT_EQ(encode(*current, picture_record(picture, 1280, 720, 1)), ok);
  // A picture submitted before the pause, encoded after it.
  const auto before = picture_record(picture, 1280, 720, 1);
  bridge->pause();
  EXPECT_EQ(bridge->epoch(), 2u);
  // The picture carries epoch 1 while the bridge is at 2, so it is dropped with an ok answer and
  // does not count as a failure of the encoder.
  EXPECT_EQ(encode(*current, before), ok);
  EXPECT_EQ(recorder.drops, 1);
  EXPECT_EQ(host.pictures.size(), 2u);
  // The first picture of the new epoch is a key frame.
  EXPECT_EQ(encode(*current, picture_record(picture, 1280, 720, 2)), ok);
  // The third entry is a key frame nobody asked for: the pause itself makes one pending. The
  // dropped picture is not in the list and did not use that request up.
  EXPECT_EQ(host.keyframes, (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(host.pictures.back().epoch, 2u);
  // The dropped picture was released like every other.
  EXPECT_EQ(picture.retains, 4);
  EXPECT_EQ(picture.releases, 4);

  // Results of the old epoch are refused.
  static const std::uint8_t bytes[1] = {1};
  EXPECT_FALSE(bridge->encoded_frame({bytes, 1, 1, 0, 1, 1}));
  EXPECT_TRUE(bridge->encoded_frame({bytes, 1, 1, 0, 1, 2}));
}

TEST_F(EncoderTest, DropReports) {
  EXPECT_FALSE(bridge->drop_encoded(1, 1));  // no current encoder
  auto current = encoder();
  ASSERT_EQ(init(*current), ok);
  EXPECT_FALSE(bridge->drop_encoded(1, 1));  // no callback
  current->RegisterEncodeCompleteCallback(&recorder);
  // The second argument is the epoch, which has to equal the current one: with epoch 1, both 2 and
  // 0 are refused. Such reports do not reach the callback.
  EXPECT_FALSE(bridge->drop_encoded(1, 2));
  EXPECT_FALSE(bridge->drop_encoded(1, 0));
  EXPECT_EQ(recorder.drops, 0);
  EXPECT_TRUE(bridge->drop_encoded(1, 1));
  EXPECT_EQ(recorder.drops, 1);
  bridge->pause();
  // The pause moved the epoch to 2, so a late report for a picture from before it is refused.
  EXPECT_FALSE(bridge->drop_encoded(2, 1));
  EXPECT_TRUE(bridge->drop_encoded(2, 2));
  EXPECT_EQ(recorder.drops, 2);
  current->Release();
  EXPECT_FALSE(bridge->drop_encoded(3, 2));
  EXPECT_EQ(recorder.drops, 2);
}

// Releasing the encoder, or registering another callback, lets no new
// delivery in and then waits for those in flight, so two host threads that
// keep delivering cannot hold it up.
TEST_F(EncoderTest, ReleaseAndRegistrationStopNewDeliveriesFirst) {
  // The two runs differ in one step: the codec is either released or given another callback while
  // deliveries are under way.
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "registration");
    auto current = encoder();
    ASSERT_EQ(init(*current), ok);
    OverlappingEncoded overlapping_callback;
    OverlappingEncoded replacement;
    current->RegisterEncodeCompleteCallback(&overlapping_callback);
    const orv_webrtc_encoded unit{unit_bytes, 3, 9000, 5000000, 1, 1};
    {
      // This inner scope joins the threads before the checks below, so no stray delivery changes
      // the counts, and before the callbacks and the unit they use are destroyed.
      TwoDeliverers deliverers([&] { return bridge->encoded_frame(unit); });
      ASSERT_TRUE(overlapping(overlapping_callback.overlap));
      // A codec that waited for a moment without deliveries before closing the door would wait for
      // good here, since the next one enters before the last leaves. With the door closed first,
      // the last delivery leaves after at most 100 ms.
      bounded([&] { return release ? current->Release() : current->RegisterEncodeCompleteCallback(&replacement); });
    }
    if (release) {
      EXPECT_FALSE(bridge->encoded_frame(unit));
    } else {
      // Read after the threads have ended but perhaps not zero, as they may have reached the new
      // callback before they stopped. Hence the comparison with one more than this value.
      const auto before = replacement.overlap.entries();
      EXPECT_TRUE(bridge->encoded_frame(unit));
      EXPECT_EQ(replacement.overlap.entries(), before + 1);
      // The replacement is destroyed before the encoder, being declared after it, so the encoder
      // must let go of it here.
      current->Release();
    }
  }
}

// ============================================================ decoder

TEST_F(DecoderTest, ConfigureRefusals) {
  EXPECT_EQ(std::make_unique<HardwareDecoder>(bridge)->GetDecoderInfo().implementation_name, "ORV GPU");
  EXPECT_TRUE(std::make_unique<HardwareDecoder>(bridge)->GetDecoderInfo().is_hardware_accelerated);

  // Leaves out one backend function per round. All four are required, reset included, and the host
  // is not started when one is missing.
  for (int missing = 1; missing <= 4; ++missing) {
    DecoderHost refused_host;
    auto backend = decoder_backend(refused_host);
    if (missing == 1) backend.start = nullptr;
    if (missing == 2) backend.decode = nullptr;
    if (missing == 3) backend.stop = nullptr;
    if (missing == 4) backend.reset = nullptr;
    auto refused_bridge = std::make_shared<DecoderBridge>(&peer_tag, backend, make_media());
    refused_bridge->set_permissions(permissions);
    EXPECT_FALSE(HardwareDecoder(refused_bridge).Configure(::webrtc::VideoDecoder::Settings())) << missing;
    EXPECT_EQ(refused_host.starts, 0) << missing;
  }
  permissions->native = false;
  EXPECT_FALSE(HardwareDecoder(bridge).Configure(::webrtc::VideoDecoder::Settings()));
  permissions->native = true;
  EXPECT_EQ(host.starts, 0);

  // One current decoder; a refused start leaves none.
  auto first = started();
  HardwareDecoder second(bridge);
  // The second decoder is refused while the first is current, and the first keeps running; the
  // stop count after its Release is therefore 1.
  EXPECT_FALSE(second.Configure(::webrtc::VideoDecoder::Settings()));
  first->Release();
  EXPECT_EQ(host.stops, 1);
  host.start_result = 0;
  EXPECT_FALSE(second.Configure(::webrtc::VideoDecoder::Settings()));
  // As with the encoder, a start that answers 0 is followed by a stop, and the bridge is left free
  // for the next decoder.
  EXPECT_EQ(host.stops, 2);
  host.start_result = 1;
  EXPECT_TRUE(HardwareDecoder(bridge).Configure(::webrtc::VideoDecoder::Settings()));
  // The first decoder, the refused start and the temporary one. The attempt made while the first
  // was current did not reach the host.
  EXPECT_EQ(host.starts, 3);
  EXPECT_EQ(host.stops, 3);  // by the destructor of the configured one
}

TEST_F(DecoderTest, WaitsForAKeyFrameAfterStartAndPause) {
  auto decoder = started();
  // A delta needs a picture the decoder does not have, so it is withheld from the host, and the
  // answer asks for a key frame each time until one comes.
  EXPECT_EQ(decoder->Decode(access_unit({1, 2, 3}, false), false, 10), ok_request_key_frame);
  EXPECT_EQ(decoder->Decode(access_unit({1, 2, 3}, false), false, 10), ok_request_key_frame);
  EXPECT_TRUE(host.units.empty());
  EXPECT_EQ(host.resets, 0);

  EXPECT_EQ(decoder->Decode(access_unit({9, 8, 7, 6}, true, 4500), false, 1234), ok);
  // The reset comes just before the first key frame and not at start, which is why the count was
  // still 0 above.
  EXPECT_EQ(host.resets, 1);
  EXPECT_EQ(decoder->Decode(access_unit({5}, false, 6000), false, -5), ok);
  EXPECT_EQ(decoder->Decode(access_unit({4}, true, 7500), false, 1300), ok);
  // A later key frame in the same epoch is an ordinary unit and causes no further reset.
  EXPECT_EQ(host.resets, 1);
  ASSERT_EQ(host.units.size(), 3u);
  EXPECT_EQ(host.bytes[0], (std::vector<std::uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(host.units[0].rtp_timestamp, 4500u);
  // The render time is given in milliseconds and handed on in microseconds, so 1234 becomes
  // 1234000.
  EXPECT_EQ(host.units[0].timestamp_us, 1234000);
  EXPECT_EQ(host.units[0].keyframe, 1u);
  EXPECT_EQ(host.units[0].epoch, 1u);
  EXPECT_EQ(host.peers[0], &peer_tag);
  EXPECT_EQ(host.units[1].timestamp_us, 0);  // a negative render time counts as 0
  EXPECT_EQ(host.units[1].keyframe, 0u);

  // A pause: deltas wait again, the next key frame is preceded by one reset.
  bridge->pause();
  EXPECT_EQ(bridge->epoch(), 2u);
  EXPECT_EQ(decoder->Decode(access_unit({1}, false), false, 10), ok_request_key_frame);
  host.reset_result = 0;
  // When the reset fails, the key frame is not handed to the host and the decoder goes on waiting,
  // as the delta on the next line shows. The following key frame tries the reset again.
  EXPECT_EQ(decoder->Decode(access_unit({1}, true), false, 10), error);
  EXPECT_EQ(decoder->Decode(access_unit({1}, false), false, 10), ok_request_key_frame);
  host.reset_result = 1;
  EXPECT_EQ(decoder->Decode(access_unit({1}, true), false, 10), ok);
  // One after the start, the failed one after the pause, and its repeat.
  EXPECT_EQ(host.resets, 3);
  EXPECT_EQ(host.units.back().epoch, 2u);
  EXPECT_EQ(host.units.size(), 4u);
}

TEST_F(DecoderTest, DecodeRefusals) {
  HardwareDecoder unconfigured(bridge);
  EXPECT_EQ(unconfigured.Decode(access_unit({1}, true), false, 0), uninitialized);
  auto decoder = started();
  permissions->effects = false;
  EXPECT_EQ(decoder->Decode(access_unit({1}, true), false, 0), uninitialized);
  permissions->effects = true;
  // The unit is marked as a key frame, so the answer is due to its lack of data and not to the
  // wait for a key frame.
  EXPECT_EQ(decoder->Decode(access_unit({}, true), false, 0), bad_parameter);
  host.decode_result = 0;
  EXPECT_EQ(decoder->Decode(access_unit({1}, true), false, 0), error);
  // Only the unit that the host itself rejected got as far as the host.
  EXPECT_EQ(host.units.size(), 1u);
  decoder->Release();
  EXPECT_EQ(decoder->Decode(access_unit({1}, true), false, 0), uninitialized);
}

TEST_F(DecoderTest, DecodedFrameChecks) {
  struct Row {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t epoch;
    bool null_handle;
    bool effects;
  };
  // Each row spoils one property of a record that is otherwise acceptable. Epochs on both sides of
  // the current 1 are refused, and so is a size that differs by two pixels.
  const Row rows[] = {
      {"null handle", 1280, 720, 1, true, true}, {"narrower", 1278, 720, 1, false, true},
      {"shorter", 1280, 718, 1, false, true},    {"epoch 2", 1280, 720, 2, false, true},
      {"epoch 0", 1280, 720, 0, false, true},    {"no effects", 1280, 720, 1, false, false},
  };
  EXPECT_FALSE(bridge->decoded_frame(picture_record(picture)));  // no current decoder
  auto decoder = std::make_unique<HardwareDecoder>(bridge);
  ASSERT_TRUE(decoder->Configure(::webrtc::VideoDecoder::Settings()));
  EXPECT_FALSE(bridge->decoded_frame(picture_record(picture)));  // no callback
  decoder->RegisterDecodeCompleteCallback(&recorder);
  for (const auto& row : rows) {
    auto record = picture_record(picture, row.width, row.height, row.epoch);
    if (row.null_handle) record.handle = nullptr;
    // Set for every row, and restored after the loop, because the fixture's permissions are shared
    // by all deliveries in this test.
    permissions->effects = row.effects;
    EXPECT_FALSE(bridge->decoded_frame(record)) << row.name;
  }
  permissions->effects = true;
  // The checks precede the wrapping, so the host keeps a refused picture and no retain or release
  // is called on it.
  EXPECT_EQ(picture.retains, 0);  // never wrapped
  EXPECT_TRUE(recorder.frames.empty());

  auto record = picture_record(picture);
  record.rtp_timestamp = 4500;
  record.timestamp_us = 987654321;
  ASSERT_TRUE(bridge->decoded_frame(record));
  ASSERT_EQ(recorder.frames.size(), 1u);
  EXPECT_EQ(recorder.frames[0].timestamp(), 4500u);
  EXPECT_EQ(recorder.frames[0].timestamp_us(), 987654321);
  const auto* carried = orv::internet::webrtc::native_record(recorder.frames[0].video_frame_buffer().get());
  ASSERT_NE(carried, nullptr);
  EXPECT_EQ(carried->handle, &picture);
  // Accepting a picture takes one reference, which lives as long as the library keeps the frame;
  // the release follows when the recorder lets go.
  EXPECT_EQ(picture.retains, 1);
  EXPECT_EQ(picture.releases, 0);
  recorder.frames.clear();
  EXPECT_EQ(picture.releases, 1);

  // A callback that reports failure: refused, and the picture released once.
  recorder.result = -1;
  EXPECT_FALSE(bridge->decoded_frame(record));
  // The recorder kept the frame despite reporting a failure, so it must be cleared before the
  // release can be counted.
  recorder.frames.clear();
  EXPECT_EQ(picture.retains, 2);
  EXPECT_EQ(picture.releases, 2);
  recorder.result = 0;

  // After a pause only the new epoch is accepted; after release nothing.
  bridge->pause();
  // The record still carries epoch 1 from before the pause; the same record passes once its epoch
  // is 2.
  EXPECT_FALSE(bridge->decoded_frame(record));
  record.epoch = 2;
  EXPECT_TRUE(bridge->decoded_frame(record));
  decoder->Release();
  EXPECT_FALSE(bridge->decoded_frame(record));
  recorder.frames.clear();
  // Three deliveries reached the callback: the first, the one reported as failed, and the one in
  // the new epoch. The refused ones added nothing.
  EXPECT_EQ(picture.retains, 3);
  EXPECT_EQ(picture.releases, 3);
}

// The same for the decoder: two host threads keep handing pictures back.
TEST_F(DecoderTest, ReleaseAndRegistrationStopNewDeliveriesFirst) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "registration");
    auto decoder = std::make_unique<HardwareDecoder>(bridge);
    ASSERT_TRUE(decoder->Configure(::webrtc::VideoDecoder::Settings()));
    OverlappingDecoded overlapping_callback;
    OverlappingDecoded replacement;
    decoder->RegisterDecodeCompleteCallback(&overlapping_callback);
    auto record = picture_record(picture);
    record.retain = nullptr;  // two threads: the picture's counters are not for them
    record.release = nullptr;
    {
      // The record is shared by both threads and only read. It outlives this scope, whose end
      // joins them.
      TwoDeliverers deliverers([&] { return bridge->decoded_frame(record); });
      ASSERT_TRUE(overlapping(overlapping_callback.overlap));
      // Runs on a third thread with a time limit, as both calls have to wait for the deliveries
      // that are still inside the callback.
      bounded([&] { return release ? decoder->Release() : decoder->RegisterDecodeCompleteCallback(&replacement); });
    }
    if (release) {
      EXPECT_FALSE(bridge->decoded_frame(record));
    } else {
      const auto before = replacement.overlap.entries();
      EXPECT_TRUE(bridge->decoded_frame(record));
      EXPECT_EQ(replacement.overlap.entries(), before + 1);
      // The decoder outlives the replacement callback, which is declared after it, and so has to
      // be released first.
      decoder->Release();
    }
  }
}

// ============================================================ factories

TEST(HardwareCodecFactories, CreateOnlyListedFormatsOfTheMediaCodec) {
  // The hosts come before the bridges that point at them, so they are destroyed after them.
  EncoderHost encoder_host;
  DecoderHost decoder_host;
  int peer_tag = 0;
  const auto media = make_media("h264", "high");
  auto encoder_bridge = std::make_shared<EncoderBridge>(&peer_tag, encoder_backend(encoder_host), media);
  auto decoder_bridge = std::make_shared<DecoderBridge>(&peer_tag, decoder_backend(decoder_host), media);
  const std::vector<::webrtc::SdpVideoFormat> listed = {
      ::webrtc::SdpVideoFormat("H264", {{"profile-level-id", "64001f"}, {"packetization-mode", "1"}}),
      ::webrtc::SdpVideoFormat("H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}}),
      ::webrtc::SdpVideoFormat("AV1")};
  HardwareEncoderFactory encoders(encoder_bridge, listed);
  HardwareDecoderFactory decoders(decoder_bridge, listed);
  HardwareEncoderFactory bridgeless(listed);
  // The list is returned as given, with formats that the factories will not create, such as the
  // constrained high one. Being listed is therefore not enough; the format must also fit the
  // bridge's Media.
  EXPECT_EQ(encoders.GetSupportedFormats(), listed);
  EXPECT_EQ(decoders.GetSupportedFormats(), listed);

  struct Row {
    const char* name;
    ::webrtc::SdpVideoFormat format;
    bool created;
  };
  // The level may differ from the listed one, so 640034 is served by the entry 64001f. The
  // packetization mode may not: mode 0 is refused because the matching entry has mode 1, although
  // video_codec_preferences keeps such a capability.
  const Row rows[] = {
      {"listed high", listed[0], true},
      {"listed high, other level", ::webrtc::SdpVideoFormat("H264", {{"profile-level-id", "640034"},
                                                                     {"packetization-mode", "1"}}), true},
      {"listed constrained high", listed[1], false},
      {"listed other codec", listed[2], false},
      {"high, packetization mode 0", ::webrtc::SdpVideoFormat("H264", {{"profile-level-id", "64001f"},
                                                                       {"packetization-mode", "0"}}), false},
      {"unlisted H265", ::webrtc::SdpVideoFormat("H265"), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(encoders.CreateVideoEncoder(row.format) != nullptr, row.created) << row.name;
    EXPECT_EQ(decoders.CreateVideoDecoder(row.format) != nullptr, row.created) << row.name;
    // A factory built without a bridge can state its formats but has nothing to encode with, so it
    // answers null even for the formats it lists.
    EXPECT_EQ(bridgeless.CreateVideoEncoder(row.format), nullptr) << row.name;
  }
  auto created = encoders.CreateVideoEncoder(listed[0]);
  // The cast relies on the factory making a HardwareEncoder, whose codec_type is not part of the
  // library's encoder interface.
  EXPECT_EQ(static_cast<HardwareEncoder&>(*created).codec_type(), ::webrtc::kVideoCodecH264);
}

}  // namespace
}  // namespace orv::test
