// GStreamer plumbing shared by the encoder and the decoder: initialisation,
// owning pointers, a launched appsrc-to-appsink pipeline whose bus errors go
// to a CodecRecord, and the timestamps that find a unit's submission again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <gst/gst.h>

#include "codec_record.h"

namespace orv::gst {

// Calls gst_init once per process (a host that initialised GStreamer itself
// keeps its set-up).
void ensure_gstreamer();

struct GstObjectDeleter {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectDeleter>;
using PadPtr = std::unique_ptr<GstPad, GstObjectDeleter>;
using FactoryPtr = std::unique_ptr<GstElementFactory, GstObjectDeleter>;

struct SampleDeleter {
  void operator()(GstSample* sample) const { gst_sample_unref(sample); }
};
using SamplePtr = std::unique_ptr<GstSample, SampleDeleter>;

// The registry's factory of that name, or null.
FactoryPtr find_factory(const std::string& name);

// A launched pipeline with its ends named "src" and "sink"; set to NULL
// (streaming threads joined) before anything is released.
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline();

  // Parses `description`; errors go to `record`. False with the reason noted.
  bool launch(const std::string& description, CodecRecord& record);
  // Sets PLAYING and waits (at most 5 s) for the change.
  bool play();
  // Joins the streaming threads; the pipeline can be released afterwards.
  void halt();
  void set_source_caps(const std::string& caps_text);
  // Pushes a buffer (taking it); false when the source refused it.
  bool push(GstBuffer* buffer);
  GstElement* element(const char* name) const;
  GstElement* source() const { return source_.get(); }
  GstElement* sink() const { return sink_.get(); }

 private:
  ElementPtr pipeline_;
  ElementPtr source_;
  ElementPtr sink_;
  CodecRecord* record_ = nullptr;
};

constexpr const char* source_description =
    "appsrc name=src is-live=true format=time do-timestamp=false block=false max-bytes=0 stream-type=stream";
constexpr const char* sink_description =
    "appsink name=sink sync=false async=false max-buffers=0 drop=false emit-signals=false enable-last-sample=false";

// Unit timestamps: sequence n of a pipeline at `fps` runs at
// pts_base + ceil(n / fps s). The base is 1000 hours: x264enc and x265enc ask
// for at least that (room for negative DTS). Rounded up, so that an element
// scaling them to frame units (av1enc) finds exactly one unit per picture.
std::uint64_t frame_duration(std::uint32_t fps);
std::uint64_t pts_of(std::uint64_t sequence, std::uint32_t fps);
std::optional<std::uint64_t> sequence_of(std::uint64_t pts, std::uint32_t fps);

// The stream caps of a codec ("h264", "hevc", "av1") and its parser.
std::string codec_caps(const std::string& codec);
std::string codec_parser(const std::string& codec);

}  // namespace orv::gst
