// liborv-gst driven through its C interface alone, the way a host application
// drives it, with the test suite's numbered pictures: an encoder whose units
// are collected, and a decoder whose pictures are read back as numbers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "orv/gst_backend.h"
#include "test_pictures.h"

namespace orv::test {

// The JSON media record of a session.
std::string media_json(const std::string& codec, std::uint32_t width, std::uint32_t height, std::uint32_t fps = 30,
                       std::uint32_t bitrate_mbps = 3);

struct CollectedUnit {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
  std::uint32_t rtp_timestamp = 0;
};

// An encoder for `element` whose units are kept in arrival order.
class LibraryEncoder {
 public:
  explicit LibraryEncoder(const std::string& element, const std::string& report = "");
  LibraryEncoder(const LibraryEncoder&) = delete;
  LibraryEncoder& operator=(const LibraryEncoder&) = delete;
  ~LibraryEncoder();

  orv_gst_encoder* get() const { return encoder_; }
  const std::string& create_error() const { return create_error_; }
  std::string error() const;
  std::string element() const;
  orv_gst_counters counters() const;

  int start(const std::string& media);
  // Encodes numbered picture `number` (rtp_timestamp = number).
  int encode(std::uint32_t width, std::uint32_t height, std::uint32_t number, bool keyframe, std::int64_t time_us);
  int rates(unsigned bitrate_bps, double fps);
  void stop();

  bool wait_units(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  std::vector<CollectedUnit> units();
  // Pictures held by the encoder and not yet let go.
  std::int64_t held() const;

 private:
  static int hold(void* user, void* handle, orv_gst_picture* picture);
  static void unhold(void* owner);
  static int deliver(void* user, void* peer, const orv_webrtc_encoded* unit);

  orv_gst_encoder* encoder_ = nullptr;
  orv_webrtc_video_backend backend_{};
  std::string create_error_;
  PictureLedger ledger_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CollectedUnit> units_;  // guarded by mutex_
  std::atomic<std::int64_t> held_{0};
};

// A decoder for `element` whose pictures are read back as numbers.
class LibraryDecoder {
 public:
  explicit LibraryDecoder(const std::string& element, const std::string& report = "");
  LibraryDecoder(const LibraryDecoder&) = delete;
  LibraryDecoder& operator=(const LibraryDecoder&) = delete;
  ~LibraryDecoder();

  orv_gst_decoder* get() const { return decoder_; }
  const std::string& create_error() const { return create_error_; }
  std::string error() const;
  std::string element() const;
  orv_gst_counters counters() const;

  int start(const std::string& media);
  int decode(const CollectedUnit& unit);
  void stop();

  // Waits until a picture with this RTP timestamp arrived.
  bool wait_picture(std::uint32_t rtp_timestamp, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // (rtp_timestamp, number read from the kept pixels) in arrival order.
  std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> pictures();
  // Releases every kept picture.
  void release_all();
  // Pictures retained and not yet released.
  std::int64_t retained() const { return retained_.load(); }

 private:
  static int deliver(void* user, void* peer, const orv_webrtc_frame* frame);

  orv_gst_decoder* decoder_ = nullptr;
  orv_webrtc_decoder_backend backend_{};
  std::string create_error_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<orv_webrtc_frame> frames_;  // guarded by mutex_: retained
  std::atomic<std::int64_t> retained_{0};
};

}  // namespace orv::test
