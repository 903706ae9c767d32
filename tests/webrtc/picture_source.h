// A live screencast source for plain library peers: each numbered picture
// submitted becomes one video frame of the track it feeds.
#pragma once

#include <cstdint>
#include <utility>

#include "api/make_ref_counted.h"
#include "library_gst_codecs.h"
#include "media/base/adapted_video_track_source.h"
#include "test_pictures.h"

namespace orv::test {

class PictureSource : public rtc::AdaptedVideoTrackSource {
 public:
  PictureSource() : rtc::AdaptedVideoTrackSource(1) {}
  void submit(PictureRef picture, std::int64_t timestamp_us) {
    OnFrame(webrtc::VideoFrame::Builder()
                .set_video_frame_buffer(rtc::make_ref_counted<PictureBuffer>(std::move(picture)))
                .set_timestamp_us(timestamp_us)
                .set_rotation(webrtc::kVideoRotation_0)
                .build());
  }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  absl::optional<bool> needs_denoising() const override { return false; }
};

}  // namespace orv::test
