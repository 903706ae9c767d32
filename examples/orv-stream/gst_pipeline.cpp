/*
 * Wraps a GStreamer pipeline parsed from launch text and turns its failures into strings for the
 * caller. A failed parse leaves the object empty, and later calls then answer null, false or "no
 * pipeline" without touching GStreamer. When a state change fails, its cause is read from the
 * pipeline's bus.
 */
#include "gst_pipeline.h"

#include <mutex>

namespace orv::stream {

void ensure_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

GstPipeline::GstPipeline(const std::string& description, std::string& problem) {
  ensure_gstreamer();
  GError* error = nullptr;
  GstElement* made = gst_parse_launch(description.c_str(), &error);
  // The parser can return an element together with an error. That counts as a failure here too, so
  // the partial pipeline is released and pipeline_ stays null.
  if (error != nullptr) {
    problem = error->message;
    g_error_free(error);
    if (made != nullptr) gst_object_unref(made);
    return;
  }
  pipeline_ = made;
}

GstPipeline::~GstPipeline() {
  if (pipeline_ == nullptr) return;
  // An element must be in the NULL state before its last reference goes; the change also ends the
  // streaming threads.
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

GstElement* GstPipeline::element(const char* name) const {
  if (pipeline_ == nullptr || !GST_IS_BIN(pipeline_)) return nullptr;
  GstElement* found = gst_bin_get_by_name(GST_BIN(pipeline_), name);
  if (found != nullptr) gst_object_unref(found);  // the bin keeps its own reference
  return found;
}

std::string GstPipeline::error() {
  if (pipeline_ == nullptr) return "no pipeline";
  GstBus* bus = gst_element_get_bus(pipeline_);
  std::string text;
  // Drains the waiting errors but keeps the text of the first, since later ones are often its
  // consequences. A second call therefore does not repeat an error already read.
  while (GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
    if (text.empty()) {
      GError* error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      text = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
    }
    gst_message_unref(message);
  }
  gst_object_unref(bus);
  return text;
}

bool GstPipeline::reach(GstState state, std::chrono::milliseconds limit, std::string& problem) {
  if (pipeline_ == nullptr) {
    problem = "no pipeline";
    return false;
  }
  GstStateChangeReturn result = gst_element_set_state(pipeline_, state);
  // ASYNC means the change is completed by streaming threads, so wait for it here. If the result
  // is still ASYNC afterwards, the limit ran out, and that is treated as a failure below.
  if (result == GST_STATE_CHANGE_ASYNC) {
    result = gst_element_get_state(pipeline_, nullptr, nullptr,
                                   static_cast<GstClockTime>(limit.count()) * GST_MSECOND);
  }
  if (result == GST_STATE_CHANGE_FAILURE || result == GST_STATE_CHANGE_ASYNC) {
    problem = error();
    if (problem.empty()) {
      problem = result == GST_STATE_CHANGE_ASYNC ? "no data within the time allowed" : "the pipeline did not start";
    }
    return false;
  }
  return true;
}

}  // namespace orv::stream
