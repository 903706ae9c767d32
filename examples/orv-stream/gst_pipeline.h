// A GStreamer pipeline owned by orv-stream's sound and screen feeds and the
// Player's speakers: made from launch syntax, started with its errors read
// back as text, and stopped and freed with the object.
//
// Threads: one owner thread; GStreamer's own streaming threads run inside.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <string>

namespace orv::stream {

// Calls gst_init once per process.
void ensure_gstreamer();

class GstPipeline {
 public:
  // Parses `description` (gst_init first, once per process); `problem` is set
  // and the object empty when it does not parse.
  GstPipeline(const std::string& description, std::string& problem);
  GstPipeline(const GstPipeline&) = delete;
  GstPipeline& operator=(const GstPipeline&) = delete;
  ~GstPipeline();  // to NULL, then freed

  explicit operator bool() const { return pipeline_ != nullptr; }
  GstElement* get() const { return pipeline_; }
  // The element named `name` inside, not referenced (lives with the pipeline);
  // null when there is none.
  GstElement* element(const char* name) const;

  // Sets `state` and waits up to `limit` for it; false with `problem` (the
  // first error message on the bus, or the state change's failure).
  bool reach(GstState state, std::chrono::milliseconds limit, std::string& problem);
  // The first error message waiting on the bus, empty when none.
  std::string error();

 private:
  GstElement* pipeline_ = nullptr;
};

}  // namespace orv::stream
