// Registry queries: hardware classification, sibling factories, device identity,
// the reference-timestamp caps and the element description of an encoder.
#include <algorithm>
#include <cstring>
#include <string>

#include "codec_facts.h"
#include "gst_handles.h"
#include "orv/video/gst.h"
#include "orv/video/report.h"

namespace orv::video::gst {

// Goes by the class text of the factory, such as "Codec/Decoder/Video/Hardware"; a factory without
// that word counts as software.
bool hardware(GstElementFactory* factory) {
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  return klass != nullptr && std::strstr(klass, "Hardware") != nullptr;
}

// `Feed` attaches times under these caps and `Judge` looks them up by the same ones. The two names
// must differ, or a lookup could return the other time.
GstCaps* frame_time_reference(bool encoder) {
  // Deliberately never released: the metas of in-flight buffers refer to these caps.
  static GstCaps* const capture = gst_caps_new_empty_simple("timestamp/x-orv-capture-monotonic");
  static GstCaps* const encoded = gst_caps_new_empty_simple("timestamp/x-orv-encoder-monotonic");
  return encoder ? encoded : capture;
}

namespace {

// Works on the static templates, so no element has to be created.
bool has_template(GstElementFactory* factory, GstPadDirection direction, GstCaps* codec_caps) {
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item != nullptr;
       item = item->next) {
    auto* pad_template = static_cast<GstStaticPadTemplate*>(item->data);
    if (pad_template->direction != direction) continue;
    // The template belongs to the factory, but the caps come back as a new reference that must be
    // released.
    Caps caps{gst_static_pad_template_get_caps(pad_template)};
    // Intersection is enough: the bare media type matches a template that adds limits such as a
    // profile or size.
    if (caps && gst_caps_can_intersect(caps.get(), codec_caps)) return true;
  }
  return false;
}

std::string plugin_name(GstElementFactory* factory) {
  const gchar* name = gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory));
  return name != nullptr ? name : "";
}

}  // namespace

// Finds the siblings of a factory: same plugin, same hardware class, and a pad template for the
// codec on the coded side. That side is the sink for a decoder and the source for an encoder.
std::vector<std::string> factories(const std::string& name, ORVVideoCodec codec, ORVCodecOperation operation) {
  Object<GstElementFactory> self{gst_element_factory_find(name.c_str())};
  if (!self) return {};
  const bool decode = operation == ORVCodecOperationDecode;
  const std::string plugin = plugin_name(self.get());
  const bool self_hardware = hardware(self.get());
  Caps codec_caps{gst_caps_new_empty_simple(std::string{codec_facts(codec).caps_name}.c_str())};
  FeatureList list{gst_element_factory_list_get_elements(
      decode ? video_decoders : GST_ELEMENT_FACTORY_TYPE_VIDEO_ENCODER, GST_RANK_NONE)};
  std::vector<std::string> names;
  for (const GList* item = list.get(); item != nullptr; item = item->next) {
    auto* factory = GST_ELEMENT_FACTORY(item->data);
    // The class test keeps software elements of a mixed plugin out of a hardware search.
    if (plugin_name(factory) != plugin || hardware(factory) != self_hardware) continue;
    if (!has_template(factory, decode ? GST_PAD_SINK : GST_PAD_SRC, codec_caps.get())) continue;
    names.emplace_back(GST_OBJECT_NAME(factory));
  }
  // The requested name stays in even when its own templates did not match, so an installed backend
  // is still probed.
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  // Sorting has to come first, because `unique` removes only neighbouring duplicates.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Tries the properties in order and returns the first usable value, so a device path wins over a
// CUDA number. Empty means the element did not identify its device.
std::string device_id(GstElement* element) {
  for (const char* property : {"device-path", "render-device-path", "cuda-device-id"}) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element), property);
    if (pspec == nullptr || (pspec->flags & G_PARAM_READABLE) == 0) continue;
    GValue value = G_VALUE_INIT;
    // The value takes the property's own type, which is why the switch below handles each integer
    // width apart.
    g_value_init(&value, pspec->value_type);
    g_object_get_property(G_OBJECT(element), property, &value);
    std::string id;
    switch (G_TYPE_FUNDAMENTAL(pspec->value_type)) {
      case G_TYPE_STRING:
        if (const gchar* text = g_value_get_string(&value)) id = text;
        break;
      case G_TYPE_UINT: id = "cuda:" + std::to_string(g_value_get_uint(&value)); break;
      case G_TYPE_ULONG: id = "cuda:" + std::to_string(g_value_get_ulong(&value)); break;
      case G_TYPE_UINT64: id = "cuda:" + std::to_string(g_value_get_uint64(&value)); break;
      case G_TYPE_INT:
        // A negative number names no device and leaves the id empty, so the search moves on; 0 is
        // valid and gives "cuda:0".
        if (g_value_get_int(&value) >= 0) id = "cuda:" + std::to_string(g_value_get_int(&value));
        break;
      case G_TYPE_LONG:
        if (g_value_get_long(&value) >= 0) id = "cuda:" + std::to_string(g_value_get_long(&value));
        break;
      case G_TYPE_INT64:
        if (g_value_get_int64(&value) >= 0) id = "cuda:" + std::to_string(g_value_get_int64(&value));
        break;
      default: break;
    }
    // Frees what the value holds. The id is a copy, so it survives this.
    g_value_unset(&value);
    if (!id.empty()) return id;
  }
  return "";
}

namespace {

// "bframes", "b-frames" and "rc-lookahead" can be switched off only when 0 is in range.
bool accepts_zero(GParamSpec* pspec) {
  // Signed ranges may start below zero, for example at -1, so any minimum up to 0 will do;
  // unsigned ones must start at exactly 0.
  if (G_IS_PARAM_SPEC_INT(pspec)) return G_PARAM_SPEC_INT(pspec)->minimum <= 0;
  if (G_IS_PARAM_SPEC_INT64(pspec)) return G_PARAM_SPEC_INT64(pspec)->minimum <= 0;
  if (G_IS_PARAM_SPEC_LONG(pspec)) return G_PARAM_SPEC_LONG(pspec)->minimum <= 0;
  if (G_IS_PARAM_SPEC_UINT(pspec)) return G_PARAM_SPEC_UINT(pspec)->minimum == 0;
  if (G_IS_PARAM_SPEC_UINT64(pspec)) return G_PARAM_SPEC_UINT64(pspec)->minimum == 0;
  if (G_IS_PARAM_SPEC_ULONG(pspec)) return G_PARAM_SPEC_ULONG(pspec)->minimum == 0;
  return false;
}

}  // namespace

// Creates a throwaway element to see which properties exist. Naming an unknown one in the launch
// text would raise a parse error, and `probe` would then reject the backend.
std::string element_description(GstElementFactory* factory, const ORVCodecProfile& profile) {
  const std::string name = GST_OBJECT_NAME(factory);
  std::string description = name;
  Object<GstElement> element = sink_floating(gst_element_factory_create(factory, nullptr));
  if (element) {
    GObjectClass* klass = G_OBJECT_GET_CLASS(element.get());
    const auto has = [&](const char* property) { return g_object_class_find_property(klass, property); };
    // The two properties are given different scales: a profile bitrate of 8,000,000 becomes
    // bitrate=8000 but target-bitrate=8000000.
    if (has("bitrate")) description += " bitrate=" + std::to_string(profile.bitrate / 1000);
    if (has("target-bitrate")) description += " target-bitrate=" + std::to_string(profile.bitrate);
    for (const char* property : {"bframes", "b-frames", "rc-lookahead"}) {
      if (GParamSpec* pspec = has(property); pspec != nullptr && accepts_zero(pspec)) {
        description += std::string{" "} + property + "=0";
      }
    }
    if (has("zerolatency")) description += " zerolatency=true";
    if (has("low-latency")) description += " low-latency=true";
    if (has("async-depth")) description += " async-depth=1";
  }
  if (name == "x264enc") description += " tune=zerolatency speed-preset=ultrafast bframes=0 byte-stream=true aud=true";
  return description;
}

// Names the hardware encoders whose bitrate can be changed while the pipeline is playing.
std::vector<std::string> rate_control(const Matrix& native) {
  std::vector<std::string> names;
  for (const Capability& c : native) {
    if (c.operation != ORVCodecOperationEncode || !c.hardware || !gstreamer_encoder(c.backend)) continue;
    // One backend can appear in several rows; it is listed once.
    if (std::find(names.begin(), names.end(), c.backend) != names.end()) continue;
    Object<GstElement> element = sink_floating(gst_element_factory_make(c.backend.c_str(), nullptr));
    if (!element) continue;
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(element.get()), "bitrate");
    // Writable alone is not enough, since many properties can be set only before the element
    // starts.
    if (pspec != nullptr && (pspec->flags & G_PARAM_WRITABLE) != 0 && (pspec->flags & GST_PARAM_MUTABLE_PLAYING) != 0) {
      names.push_back(c.backend);
    }
  }
  return names;
}

}  // namespace orv::video::gst
