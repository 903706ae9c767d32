/*
 * Grabs an X11 screen through a GStreamer pipeline and submits each picture to the WebRTC peer.
 * The constructor brings the pipeline to playing; start then launches a thread that pulls samples,
 * copies them into pooled I420 pictures, optionally stamps them, numbers them and passes them on
 * through the ledger. Only pictures the engine takes reach the on_captured callback, which runs on
 * that thread. The counters and the running flag are atomic because other threads may read or
 * change them meanwhile.
 */
#include "screen_feed.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "orv_webrtc.h"

namespace orv::stream {
namespace {

// Copies an I420 sample of the pool's size into a pooled picture; empty on a
// mismatch.
PictureRef copy_sample(GstSample* sample, PicturePool& pool) {
  GstVideoInfo info;
  GstCaps* caps = gst_sample_get_caps(sample);
  if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return {};
  if (GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_I420 ||
      static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&info)) != pool.width() ||
      static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)) != pool.height()) {
    return {};
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample), GST_MAP_READ)) return {};
  PictureRef picture = pool.acquire();
  for (int plane = 0; plane < 3; ++plane) {
    const auto* from = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
    const int from_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
    // Chroma rows round up for odd widths: 1365 luma pixels need 683 chroma bytes. Rows are copied
    // one by one because the two strides may differ.
    const std::size_t row_bytes = plane == 0 ? picture->width() : (picture->width() + 1) / 2;
    for (std::uint32_t row = 0; row < picture->plane_height(plane); ++row) {
      std::memcpy(picture->plane(plane) + static_cast<std::size_t>(row) * picture->stride(plane),
                  from + static_cast<std::size_t>(row) * from_stride, row_bytes);
    }
  }
  gst_video_frame_unmap(&frame);
  return picture;
}

// Copies the stamp's corner (its quiet zone and grid, all three planes) of
// `stamped` into `picture`.
void copy_stamp(const Picture& stamped, Picture& picture) {
  // The corner scales with the picture: at 1920x1080 the factor is 6, so a block is 96 pixels and
  // the corner 960x864. Pictures below 320x180 use factor 1, and the corner is cut to the
  // picture's size.
  const std::uint32_t block = 16 * std::max<std::uint32_t>(1, std::min(picture.width() / 320, picture.height() / 180));
  const std::uint32_t corner_w = std::min(picture.width(), 10 * block), corner_h = std::min(picture.height(), 9 * block);
  for (int plane = 0; plane < 3; ++plane) {
    const std::uint32_t w = plane == 0 ? corner_w : corner_w / 2, h = plane == 0 ? corner_h : corner_h / 2;
    for (std::uint32_t row = 0; row < h; ++row) {
      std::memcpy(picture.plane(plane) + static_cast<std::size_t>(row) * picture.stride(plane),
                  stamped.plane(plane) + static_cast<std::size_t>(row) * stamped.stride(plane), w);
    }
  }
}

}  // namespace

ScreenFeed::ScreenFeed(const std::string& display, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                       bool stamp, std::string& problem)
    : width_(width), height_(height), fps_(fps), stamp_(stamp) {
  const std::string size = "width=" + std::to_string(width) + ",height=" + std::to_string(height);
  // The sink keeps at most two samples and drops the oldest, so a slow feed thread skips pictures
  // instead of falling behind the screen.
  pipeline_ = std::make_unique<GstPipeline>(
      "ximagesrc name=screen use-damage=false show-pointer=true ! video/x-raw,framerate=" + std::to_string(fps) +
          "/1 ! videoconvert ! videoscale add-borders=true ! video/x-raw,format=I420," + size +
          ",pixel-aspect-ratio=1/1 ! appsink name=sink sync=false max-buffers=2 drop=true",
      problem);
  if (!*pipeline_) return;
  g_object_set(pipeline_->element("screen"), "display-name", display.c_str(), nullptr);
  sink_ = pipeline_->element("sink");
  if (!pipeline_->reach(GST_STATE_PLAYING, std::chrono::seconds(10), problem)) {
    problem = "cannot grab the X11 screen " + display + ": " + problem;
    // With pipeline_ null, start does nothing, so sink_, which pointed into the pipeline, is not
    // used again.
    pipeline_.reset();
  }
}

ScreenFeed::~ScreenFeed() { stop(); }

void ScreenFeed::start(void* peer, PictureLedger& ledger, Captured on_captured) {
  if (!pipeline_ || thread_.joinable()) return;
  // Set before the thread exists, or its loop could see false and end at once.
  running_ = true;
  on_captured_ = std::move(on_captured);
  thread_ = std::thread([this, peer, &ledger] { run(peer, ledger, on_captured_); });
}

void ScreenFeed::stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void ScreenFeed::run(void* peer, PictureLedger& ledger, const Captured& on_captured) {
  PicturePool pool(width_, height_, 16);
  auto stamped = Picture::create(width_, height_);
  // Timestamp step on a 90 kHz clock: 3000 at 30 fps, 1500 at 60. The division needs a nonzero
  // fps_ and drops any remainder.
  const std::uint32_t ticks = 90000 / fps_;
  std::uint32_t number = 0;
  while (running_.load()) {
    // The 100 ms timeout lets the loop look at running_ even when no picture comes, so stop can
    // join.
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 100 * GST_MSECOND);
    if (sample == nullptr) continue;
    auto picture = copy_sample(sample, pool);
    gst_sample_unref(sample);
    if (!picture) {
      ++refused_;
      continue;
    }
    // Counted only after a successful copy, so an unusable sample leaves no gap in the numbers,
    // while a picture the engine refuses still uses one up.
    ++number;
    if (stamp_) {
      // Drawn on a separate scratch picture so that only the corner replaces grabbed pixels.
      draw_numbered(*stamped, number);
      copy_stamp(*stamped, *picture);
    }
    picture->set_number(number);
    // Taken after the copy and stamping, so the time spent on those is not part of what is
    // measured from it.
    const std::int64_t capture_us = orv_webrtc_now_us();
    const auto frame = ledger.make_frame(picture, capture_us, number * ticks);
    if (orv_webrtc_video(peer, &frame) == 1) {
      ++accepted_;
      if (on_captured) on_captured(number, capture_us);
    } else {
      ++refused_;
    }
  }
}

}  // namespace orv::stream
