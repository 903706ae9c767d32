// The decoder and encoder passes over the registry for one profile.
#include <algorithm>
#include <chrono>
#include <string>

#include "codec_facts.h"
#include "gst_handles.h"
#include "orv/video/gst.h"

namespace orv::video::gst {

namespace {

using Clock = std::chrono::steady_clock;
// Covers a whole decoder pass: the deadline is set once and shared by all its probes, so slow
// decoders leave less time for later ones.
constexpr auto decoder_budget = std::chrono::seconds{15};
// Granted afresh to each encoder, so one that hangs cannot use up the time of the next.
constexpr auto encoder_budget = std::chrono::seconds{3};

// Starting points for the search, in probing order. Each name is widened by `factories` to its
// siblings from the same plugin.
std::vector<std::string> hardware_decoder_names(ORVVideoCodec codec) {
  switch (codec) {
    case ORVVideoCodecHEVC: return {"vaapih265dec", "vah265dec", "nvh265dec"};
    case ORVVideoCodecAV1: return {"vaapiav1dec", "vaav1dec", "nvav1dec"};
    case ORVVideoCodecH264: break;
  }
  return {"vaapih264dec", "vah264dec", "nvh264dec"};
}

std::vector<std::string> software_decoder_names(ORVVideoCodec codec) {
  switch (codec) {
    case ORVVideoCodecHEVC: return {"avdec_h265", "libde265dec"};
    case ORVVideoCodecAV1: return {"dav1ddec", "av1dec", "avdec_av1"};
    case ORVVideoCodecH264: break;
  }
  return {"avdec_h264", "openh264dec"};
}

// The encoder that, when installed, stands in for the other "nv" encoders of the codec in
// `encoder_pass`.
std::string nvautogpu_encoder(ORVVideoCodec codec) {
  switch (codec) {
    case ORVVideoCodecHEVC: return "nvautogpuh265enc";
    case ORVVideoCodecAV1: return "nvautogpuav1enc";
    case ORVVideoCodecH264: break;
  }
  return "nvautogpuh264enc";
}

// The registry's video encoders (source side) or decoders (sink side) that can take the codec.
FeatureList codec_factories(ORVVideoCodec codec, ORVCodecOperation operation) {
  const bool decode = operation == ORVCodecOperationDecode;
  FeatureList all{gst_element_factory_list_get_elements(
      decode ? video_decoders : GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER, GST_RANK_NONE)};
  // The name is a string_view, so it is copied into a string to give the C call terminated text.
  Caps caps{gst_caps_new_empty_simple(std::string{codec_facts(codec).caps_name}.c_str())};
  // FALSE asks for caps that merely intersect, since a pad template usually lists more than the
  // bare media type. The filtered list holds its own references, so `all` can be freed on return.
  return FeatureList{gst_element_factory_list_filter(all.get(), caps.get(), decode ? GST_PAD_SINK : GST_PAD_SRC, FALSE)};
}

bool exists(const std::string& name) { return Object<GstElementFactory>{gst_element_factory_find(name.c_str())} != nullptr; }

void as_cpu(Capability& capability) {
  capability.gpu_id = "cpu";
  capability.gpu = "CPU";
}

// Keeps a codec visible in the matrix when no backend was tried for it, as an unsupported CPU row
// with a reason.
Capability placeholder(ORVVideoCodec codec, ORVCodecOperation operation, const ORVCodecProfile& profile) {
  Capability c = verdict("GStreamer", codec, operation, profile, support_unsupported,
                         operation == ORVCodecOperationEncode
                             ? "No encoder backend used by ORV is available for this codec"
                             : "No decoder backend used by ORV is available for this codec");
  c.hardware = false;
  as_cpu(c);
  return c;
}

void encoder_pass(Matrix& matrix, const ORVCodecProfile& profile, bool rtp) {
  for (const ORVVideoCodec codec : codecs) {
    // The RTP pass covers H.264 alone; the other codecs get neither probes nor a placeholder
    // there.
    if (rtp && codec != ORVVideoCodecH264) continue;
    const std::string preferred = nvautogpu_encoder(codec);
    const bool has_preferred = exists(preferred);
    bool probed = false;
    FeatureList list = codec_factories(codec, ORVCodecOperationEncode);
    for (const GList* item = list.get(); item != nullptr; item = item->next) {
      auto* factory = GST_ELEMENT_FACTORY(item->data);
      const std::string name = GST_OBJECT_NAME(factory);
      const bool is_hardware = hardware(factory);
      // With nvautogpuh264enc installed, nvh264enc is skipped; without it, nvh264enc is probed
      // like any other hardware encoder.
      const bool nv_sibling = name.starts_with("nv") && name != preferred && has_preferred;
      // Of the software encoders just x264enc gets through, so a codec with neither that nor
      // hardware falls to the placeholder.
      if (nv_sibling || !(is_hardware || name == "x264enc")) continue;
      // The deadline starts here, per encoder. The raw format must be one the encoder takes
      // directly, because the encoder pipeline has no converter.
      Capability c = probe_encoder(name, element_description(factory, profile), is_hardware ? "NV12" : "I420", codec,
                                   Clock::now() + encoder_budget, profile, rtp);
      if (!is_hardware) as_cpu(c);
      record(matrix, std::move(c));
      probed = true;
    }
    if (!probed) record(matrix, placeholder(codec, ORVCodecOperationEncode, profile));
  }
}

}  // namespace

Matrix probe_decoders(const ORVCodecProfile& profile, Deadline deadline, bool rtp) {
  // Loading returns a reference that must be given back. Null means the plugin is absent, which is
  // no error here.
  if (GstPlugin* plugin = gst_plugin_load_by_name("nvcodec")) gst_object_unref(plugin);
  Matrix matrix;
  for (const ORVVideoCodec codec : codecs) {
    if (rtp && codec != ORVVideoCodecH264) continue;
    std::vector<std::string> probed;
    // The same factory can be reached through several starting names and again through the
    // registry list, so probed names are remembered to avoid testing one twice.
    const auto fresh = [&](const std::string& name) {
      return std::find(probed.begin(), probed.end(), name) == probed.end();
    };
    for (const std::string& hardware_name : hardware_decoder_names(codec)) {
      // The list is empty when the starting name is not installed; otherwise it includes that name
      // and its siblings.
      for (const std::string& name : factories(hardware_name, codec, ORVCodecOperationDecode)) {
        if (!fresh(name)) continue;
        record(matrix, probe_decoder(name, codec, profile, deadline, rtp));
        probed.push_back(name);
      }
    }
    // Second sweep: picks up hardware decoders that the fixed names and their plugins did not
    // reach.
    FeatureList list = codec_factories(codec, ORVCodecOperationDecode);
    for (const GList* item = list.get(); item != nullptr; item = item->next) {
      auto* factory = GST_ELEMENT_FACTORY(item->data);
      const std::string name = GST_OBJECT_NAME(factory);
      if (name.starts_with("vulkan") || !hardware(factory) || !fresh(name)) continue;
      record(matrix, probe_decoder(name, codec, profile, deadline, rtp));
      probed.push_back(name);
    }
    // Software decoders come last, so under the shared deadline the hardware ones are tested
    // first.
    for (const std::string& name : software_decoder_names(codec)) {
      if (!exists(name)) continue;
      Capability c = probe_decoder(name, codec, profile, deadline, rtp);
      // Set after the probe because `probe` fills in the device fields itself and would overwrite
      // them.
      as_cpu(c);
      record(matrix, std::move(c));
      probed.push_back(name);
    }
    if (probed.empty()) record(matrix, placeholder(codec, ORVCodecOperationDecode, profile));
  }
  return matrix;
}

Matrix probe_device(const ORVCodecProfile& profile, bool rtp) {
  Matrix matrix = probe_decoders(profile, Clock::now() + decoder_budget, rtp);
  encoder_pass(matrix, profile, rtp);
  return matrix;
}

Capability probe_encoder(const std::string& name, const std::string& description, std::string_view input_format,
                         ORVVideoCodec codec, Deadline deadline, const ORVCodecProfile& profile, bool rtp) {
  // Just 8-bit SDR without 4:4:4 goes on to a real run. Anything else is answered at once, without
  // building a pipeline.
  if (profile.bit_depth != 8 || profile.hdr || profile.chroma444) {
    Capability c = verdict(name, codec, ORVCodecOperationEncode, profile, support_unsupported,
                           "Requested format is not implemented by the Host input path");
    // The member means "classed as hardware"; an unknown name stays hardware as in `probe`.
    Object<GstElementFactory> factory{gst_element_factory_find(name.c_str())};
    c.hardware = !factory || hardware(factory.get());
    return c;
  }
  return probe(name, encoder_pipeline(description, input_format, codec, profile, rtp), codec,
               ORVCodecOperationEncode, profile, deadline, rtp);
}

Capability probe_decoder(const std::string& name, ORVVideoCodec codec, const ORVCodecProfile& profile,
                         Deadline deadline, bool rtp) {
  Object<GstElementFactory> factory{gst_element_factory_find(name.c_str())};
  // Decides whether the pipeline text gets a converter. A name missing from the registry counts as
  // software here, and `probe` then reports it as not installed.
  const bool is_hardware = factory && hardware(factory.get());
  return probe(name, decoder_pipeline(name, is_hardware, codec, profile), codec, ORVCodecOperationDecode, profile,
               deadline, rtp);
}

}  // namespace orv::video::gst
