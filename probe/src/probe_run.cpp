// One live probe pipeline: feed frames, judge the first three outputs, report.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "gst_handles.h"
#include "orv/video/gst.h"
#include "orv/video/sample_choice.h"

namespace orv::video::gst {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The first output also has to cover pipeline start-up, so it gets more time than the later ones.
constexpr auto first_output_wait = milliseconds{2000};
constexpr auto later_output_wait = milliseconds{600};
constexpr int outputs_needed = 3;
// The two bases differ so that a swapped capture and encoder time is noticed. The step of 1 ms
// keeps each value a whole number of microseconds, as `Judge` demands.
constexpr guint64 capture_base_ns = 1'000'000'000;
constexpr guint64 encoder_base_ns = 2'000'000'000;
constexpr guint64 meta_step_ns = 1'000'000;
// How often a wait for output looks at the bus for an error that ends the probe early.
constexpr auto bus_poll = milliseconds{20};

// A running pipeline, stopped and released on every path.
class Pipeline {
 public:
  // Takes over one reference that the caller has already sunk.
  explicit Pipeline(GstElement* pipeline) : pipeline_{pipeline} {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() {
    // An element must be in the NULL state before its last reference goes; this body runs before
    // the `pipeline_` member is released.
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }
  GstElement* get() const { return pipeline_.get(); }
  // The lookup returns a new reference, which the handle owns; it is null when no element has that
  // name.
  Object<GstElement> child(const char* name) const {
    return Object<GstElement>{gst_bin_get_by_name(GST_BIN(pipeline_.get()), name)};
  }
  // Keeps the first error the pipeline posted; drops every other message.
  void collect_errors() {
    Object<GstBus> bus{gst_element_get_bus(pipeline_.get())};
    while (Message message{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) {
      // Later errors are still popped so the bus empties, but the first one is usually the cause
      // of the rest.
      if (first_error_) continue;
      GError* error = nullptr;
      gst_message_parse_error(message.get(), &error, nullptr);
      Error owned{error};
      // An error without text is stored as an empty string, so the optional is still set and the
      // wait for output still ends.
      first_error_ = owned && owned->message != nullptr ? owned->message : "";
    }
  }
  const std::optional<std::string>& first_error() const { return first_error_; }

 private:
  Object<GstElement> pipeline_;
  std::optional<std::string> first_error_;
};

// Makes the input frames of one run. It borrows the source, profile and sample, so it must not
// outlive them.
struct Feed {
  GstAppSrc* source;
  ORVCodecOperation operation;
  const ORVCodecProfile& profile;
  bool rtp;
  gsize raw_size;                           // encoder input frame size
  std::span<const unsigned char> sample;   // decoder input
  guint64 next{0};

  bool push_one() {
    // One counter drives the PTS and both reference times, so `Judge` can work out the values
    // expected for output k.
    const guint64 n = next++;
    GstBuffer* buffer = nullptr;
    if (operation == ORVCodecOperationEncode) {
      buffer = gst_buffer_new_allocate(nullptr, raw_size, nullptr);
      if (buffer == nullptr) return false;
      // Newly allocated memory has undefined content; clearing it gives the encoder the same input
      // on each run.
      gst_buffer_memset(buffer, 0, 0, raw_size);
      if (!rtp) {
        // Frame 2 carries a capture time of 1,002,000,000 ns and an encoder time of 2,002,000,000
        // ns. The RTP run skips both, as its outputs are not judged by them.
        gst_buffer_add_reference_timestamp_meta(buffer, frame_time_reference(false),
                                                capture_base_ns + meta_step_ns * n, GST_CLOCK_TIME_NONE);
        gst_buffer_add_reference_timestamp_meta(buffer, frame_time_reference(true),
                                                encoder_base_ns + meta_step_ns * n, GST_CLOCK_TIME_NONE);
      }
    } else {
      if (sample.empty()) return true;  // nothing to decode: the output wait decides
      buffer = gst_buffer_new_memdup(sample.data(), sample.size());
    }
    // Scaled from the frame number rather than summed, so rounding does not build up: at 60 fps
    // frame 1 gets 16,666,666 ns and frame 3 exactly 50,000,000.
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(n, GST_SECOND, profile.fps);
    GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale(1, GST_SECOND, profile.fps);
    // The push takes ownership of the buffer even when it fails, so it must not be released here.
    return gst_app_src_push_buffer(source, buffer) == GST_FLOW_OK;
  }
};

// Waits for one output, at most `wait` and never past the deadline; gives up early
// when the pipeline reports an error or the sink has ended.
Sample next_output(Pipeline& pipeline, GstAppSink* sink, Clock::duration wait, Deadline deadline) {
  const Clock::time_point until = std::min(Clock::now() + wait, deadline);
  for (;;) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return nullptr;
    // Short slices of at most 20 ms let an error end the wait early instead of running out the
    // full time.
    const auto slice = std::min<Clock::duration>(left, bus_poll);
    const auto slice_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    // A ready sample is returned before the bus is looked at, so an error does not hide output
    // that already arrived.
    if (GstSample* sample = gst_app_sink_try_pull_sample(sink, static_cast<GstClockTime>(slice_ns))) {
      return Sample{sample};
    }
    pipeline.collect_errors();
    if (pipeline.first_error() || gst_app_sink_is_eos(sink)) return nullptr;
  }
}

// Empty when the encoder did not carry the reference time over to its output.
std::optional<guint64> meta_time(GstBuffer* buffer, bool encoder) {
  GstReferenceTimestampMeta* meta = gst_buffer_get_reference_timestamp_meta(buffer, frame_time_reference(encoder));
  if (meta == nullptr) return std::nullopt;
  return meta->timestamp;
}

// Checks the outputs of one run in order. The previous PTS is kept between calls, so a second run
// needs a new object.
struct Judge {
  ORVCodecOperation operation;
  const ORVCodecProfile& profile;
  bool rtp;
  GstClockTime previous_pts{GST_CLOCK_TIME_NONE};

  bool check(GstSample* sample, int k) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) return false;
    if (operation == ORVCodecOperationDecode) return check_decoded(sample, buffer);
    // The stream must open with a key frame, since a delta unit cannot be decoded on its own.
    if (k == 0 && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return false;
    if (rtp) return k != 0 || high_profile(sample);
    const auto whole_us = [](guint64 ns) { return ns % 1000 == 0; };
    const auto capture = meta_time(buffer, false);
    const auto encoded = meta_time(buffer, true);
    const auto step = meta_step_ns * static_cast<guint64>(k);
    // Output k must carry exactly the times of input k, so a dropped or reordered frame fails. For
    // k = 1 that means 1,001,000,000 and 2,001,000,000 ns.
    return capture && encoded && whole_us(*capture) && whole_us(*encoded) && *capture == capture_base_ns + step &&
           *encoded == encoder_base_ns + step;
  }

  bool check_decoded(GstSample* sample, GstBuffer* buffer) {
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return false;
    // Equal times fail as well as falling ones; the first output has nothing to compare with.
    if (GST_CLOCK_TIME_IS_VALID(previous_pts) && pts <= previous_pts) return false;
    previous_pts = pts;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstVideoInfo info;
    if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return false;
    // Checks what the decoder really produced, with component 0 standing for the bit depth.
    return static_cast<guint32>(GST_VIDEO_INFO_WIDTH(&info)) == profile.width &&
           static_cast<guint32>(GST_VIDEO_INFO_HEIGHT(&info)) == profile.height &&
           GST_VIDEO_INFO_COMP_DEPTH(&info, 0) == profile.bit_depth;
  }

  static bool high_profile(GstSample* sample) {
    GstCaps* caps = gst_sample_get_caps(sample);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return false;
    const gchar* value = gst_structure_get_string(gst_caps_get_structure(caps, 0), "profile");
    // An exact match: a variant such as "constrained-high" is turned down.
    return value != nullptr && std::strcmp(value, "high") == 0;
  }
};

// Reads the size from the negotiated caps, so row padding is included: NV12 at 1280x720 gives
// 1,382,400 bytes. Zero means it is unknown and stops the encoder run before any push.
gsize raw_frame_size(GstAppSrc* source) {
  Caps caps{gst_app_src_get_caps(source)};
  GstVideoInfo info;
  if (!caps || !gst_video_info_from_caps(&info, caps.get())) return 0;
  return GST_VIDEO_INFO_SIZE(&info);
}

}  // namespace

Capability probe(const std::string& name, const std::string& pipeline_text, ORVVideoCodec codec,
                 ORVCodecOperation operation, const ORVCodecProfile& profile, Deadline deadline, bool rtp) {
  // Starts as unknown; each exit below overwrites the reason. "Unsupported" is kept for an invalid
  // profile or a missing plugin, while a run that fails stays unknown.
  Capability result = verdict(name, codec, operation, profile, support_unknown, "Probe did not complete");

  if (!valid_probe_profile(result)) {
    result.support = support_unsupported;
    result.reason = "Invalid video profile";
    return result;
  }
  Object<GstElementFactory> factory{gst_element_factory_find(name.c_str())};
  if (!factory) {
    result.support = support_unsupported;
    result.reason = "Backend plugin is not installed";
    return result;
  }
  result.hardware = hardware(factory.get());
  if (!result.hardware) result.gpu_id = "cpu";
  // Checked before the pipeline is built, so once the budget is gone the remaining backends return
  // quickly with this reason.
  if (Clock::now() >= deadline) {
    result.reason = "Native codec inspection budget expired before this backend could be tested";
    return result;
  }

  GError* parse_error = nullptr;
  GstElement* launched = gst_parse_launch(pipeline_text.c_str(), &parse_error);
  Error error{parse_error};
  // The parser hands back a floating reference; sinking it makes it ours, which the unref below or
  // `Pipeline` gives back.
  if (launched != nullptr) gst_object_ref_sink(launched);
  // The parser can return both an element and an error, so an error alone already counts as
  // failure. The bin check protects the lookups by name.
  if (error || launched == nullptr || !GST_IS_BIN(launched)) {
    if (launched != nullptr) gst_object_unref(launched);
    result.reason = error && error->message != nullptr ? error->message : "Pipeline could not be built";
    return result;
  }
  Pipeline pipeline{launched};
  Object<GstElement> element = pipeline.child("codec_probe");
  Object<GstElement> sink_element = pipeline.child("codec_probe_sink");
  Object<GstElement> source_element = pipeline.child("codec_probe_source");

  bool succeeded = false;
  Clock::time_point first_output{};
  Clock::time_point checks_done{};
  const bool playing = element && sink_element &&
                       gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  if (playing && GST_IS_APP_SINK(sink_element.get()) && source_element && GST_IS_APP_SRC(source_element.get())) {
    auto* source = GST_APP_SRC(source_element.get());
    auto* sink = GST_APP_SINK(sink_element.get());
    Feed feed{source, operation, profile, rtp, 0, {}};
    if (operation == ORVCodecOperationEncode) {
      feed.raw_size = raw_frame_size(source);
    } else {
      feed.sample = sample_for(codec, profile, rtp);
    }
    Judge judge{operation, profile, rtp};
    const bool can_feed = operation == ORVCodecOperationDecode || feed.raw_size > 0;
    bool ok = can_feed;
    for (int k = 0; ok && k < outputs_needed; ++k) {
      // A decoder may hold back frames before its first output, so it starts with four inputs and
      // then gets one per output, six in all. An encoder must answer each single input.
      const int batch = k == 0 && operation == ORVCodecOperationDecode ? 4 : 1;
      for (int i = 0; ok && i < batch; ++i) ok = feed.push_one();
      if (!ok) break;
      Sample output = next_output(pipeline, sink, k == 0 ? first_output_wait : later_output_wait, deadline);
      // Taken after the first wait, so start-up time stays out of the realtime check.
      if (k == 0) first_output = Clock::now();
      ok = output && judge.check(output.get(), k);
    }
    checks_done = Clock::now();
    succeeded = ok;
    gst_app_src_end_of_stream(source);
  }
  if (element) {
    // Read while the pipeline still exists, and also after a failed run, so the report can name
    // the device either way.
    if (result.hardware) result.gpu_id = device_id(element.get());
    result.gpu = result.gpu_id;
  }
  if (!succeeded) {
    // Looks at the bus once more, for errors posted after the last poll.
    pipeline.collect_errors();
    result.reason = pipeline.first_error().value_or("No complete native frame within the probe deadline");
    return result;
  }
  // Two frame intervals lie between the first and third output: at 60 fps they must fit in about
  // 33.3 ms.
  const auto realtime = std::chrono::duration<double>(2.0 / profile.fps);
  if (checks_done - first_output > realtime) {
    result.reason = "Requested realtime FPS was not validated";
  } else if (!result.hardware || !result.gpu_id.empty()) {
    result.support = support_supported;
    result.validated = validated_all;
    result.reason = "Native pipeline accepted this profile and produced frames without reordering";
  } else {
    result.reason = "Backend did not identify its active GPU";
  }
  return result;
}

}  // namespace orv::video::gst
