#include "speaker_output.h"

#include <gst/app/gstappsrc.h>

#include <chrono>
#include <cstring>

namespace orv::stream {

std::unique_ptr<SpeakerOutput> SpeakerOutput::open(std::string& problem) {
  problem.clear();
  for (const char* sink : {"pulsesink", "alsasink"}) {
    GstElementFactory* factory = gst_element_factory_find(sink);
    if (factory == nullptr) {
      problem += std::string(problem.empty() ? "" : "; ") + sink + ": not installed";
      continue;
    }
    gst_object_unref(factory);
    std::string failure;
    // At most 200 ms waiting in the source; newer blocks are dropped beyond.
    auto pipeline = std::make_unique<GstPipeline>(
        std::string("appsrc name=source is-live=true do-timestamp=true format=time max-bytes=38400 block=false "
                    "caps=audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! "
                    "audioconvert ! audioresample ! ") +
            sink + " name=sink",
        failure);
    // A live source: PAUSED opens the device without waiting for data.
    if (*pipeline && pipeline->reach(GST_STATE_PAUSED, std::chrono::seconds(3), failure) &&
        gst_element_set_state(pipeline->get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
      return std::unique_ptr<SpeakerOutput>(new SpeakerOutput(std::move(pipeline), sink));
    }
    problem += std::string(problem.empty() ? "" : "; ") + sink + ": " + failure;
  }
  return nullptr;
}

SpeakerOutput::SpeakerOutput(std::unique_ptr<GstPipeline> pipeline, std::string sink)
    : pipeline_(std::move(pipeline)), source_(pipeline_->element("source")), sink_(std::move(sink)) {}

void SpeakerOutput::played(const std::int16_t* pcm, unsigned frames) noexcept {
  const gsize bytes = static_cast<gsize>(frames) * 4;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, bytes, nullptr);
  if (buffer == nullptr) return;
  gst_buffer_fill(buffer, 0, pcm, bytes);
  // The source takes the buffer whatever it answers (a full queue drops it).
  if (gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) == GST_FLOW_OK) frames_ += frames;
}

}  // namespace orv::stream
