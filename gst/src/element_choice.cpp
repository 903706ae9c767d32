/*
 * Turns the host's element request into one concrete GStreamer element and the launch text that
 * sets it up. A request becomes a name through the literal text, a software preference per codec
 * or the probe's report. The name's factory is then looked up and its static pad templates are
 * matched against the codec's caps. For an encoder, a temporary instance is also made, so that its
 * properties can settle the rate unit and the low-latency options. Failures come back as an empty
 * result with the reason in `error`. The registry is read on each call, so GStreamer must be
 * initialised first.
 */
#include "element_choice.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline.h"

namespace orv::gst {

namespace {

// The probe's names of the session's codecs.
std::string report_codec(const std::string& codec) { return codec; }  // "h264", "hevc", "av1" in both

// Everything other than h264 and hevc falls through to AV1, so the codec name has to be validated
// before it gets here.
std::string caps_name(const std::string& codec) {
  if (codec == "h264") return "video/x-h264";
  if (codec == "hevc") return "video/x-h265";
  return "video/x-av1";
}

// Looks for the word in the factory's class text, as in "Codec/Encoder/Video/Hardware". A factory
// without that word, or without class text, counts as software.
bool is_hardware(GstElementFactory* factory) {
  const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
  return klass && std::string(klass).find("Hardware") != std::string::npos;
}

// Whether the factory has a pad template of `direction` that can carry the codec.
bool handles_codec(GstElementFactory* factory, const std::string& codec, GstPadDirection direction) {
  GstCaps* wanted = gst_caps_from_string(caps_name(codec).c_str());
  bool found = false;
  // The loop ends through `found` instead of returning early, so that the references to both caps
  // are released on every path.
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory); item && !found; item = item->next) {
    const auto* pad = static_cast<const GstStaticPadTemplate*>(item->data);
    if (pad->direction != direction) continue;
    // The call stores the parsed caps inside the static template, hence the const_cast, and
    // returns a reference that must be given up below.
    GstCaps* caps = gst_static_caps_get(const_cast<GstStaticCaps*>(&pad->static_caps));
    // A template usually lists formats, profiles or sizes too. The wanted caps hold just the media
    // type, so an overlap is enough and equality would be too strict.
    found = gst_caps_can_intersect(caps, wanted);
    gst_caps_unref(caps);
  }
  gst_caps_unref(wanted);
  return found;
}

bool factory_exists(const std::string& name) { return find_factory(name) != nullptr; }

const char* software_encoder(const std::string& codec) {
  if (codec == "h264") return "x264enc";
  if (codec == "hevc") return "x265enc";
  return "av1enc";
}

// Takes the first installed name in order of preference: for hevc without avdec_h265, that is
// libde265dec if the registry has it.
std::string software_decoder(const std::string& codec) {
  const std::vector<std::string> names = codec == "h264"   ? std::vector<std::string>{"avdec_h264", "openh264dec"}
                                         : codec == "hevc" ? std::vector<std::string>{"avdec_h265", "libde265dec"}
                                                           : std::vector<std::string>{"dav1ddec", "av1dec", "avdec_av1"};
  for (const std::string& name : names) {
    if (factory_exists(name)) return name;
  }
  // With none installed the preferred name is still returned, so that checked_factory can report
  // it as not installed.
  return names.front();
}

// The element name a request resolves to for this session.
std::optional<std::string> resolve(const ElementRequest& request, const MediaProfile& media, bool encoder,
                                   std::string& error) {
  // This branch can fail and then sets `error` itself. The other two return a name that has not
  // been checked yet, which is the job of checked_factory.
  if (request.element == "auto") return report_choice(request.probe_report, media, encoder ? "encode" : "decode", error);
  if (request.element == "software") return encoder ? software_encoder(media.codec) : software_decoder(media.codec);
  return request.element;
}

// The factory for `name`, checked to carry the session's codec.
FactoryPtr checked_factory(const std::string& name, const MediaProfile& media, bool encoder, std::string& error) {
  FactoryPtr factory = find_factory(name);
  if (!factory) {
    error = "element " + name + " is not installed";
    return nullptr;
  }
  // The compressed side is what matters: an encoder has it on its source pad, a decoder on its
  // sink pad.
  if (!handles_codec(factory.get(), media.codec, encoder ? GST_PAD_SRC : GST_PAD_SINK)) {
    error = "element " + name + (encoder ? " does not encode " : " does not decode ") + media.codec;
    return nullptr;
  }
  return factory;
}

// An integer property a freshly made element has, if any.
GParamSpec* property(GstElement* element, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name);
}

// Tells whether "=0" may be written for this property. A minimum above zero or a type other than
// int and uint leaves the property at its default.
bool can_be_zero(GParamSpec* described) {
  if (G_IS_PARAM_SPEC_INT(described)) return G_PARAM_SPEC_INT(described)->minimum <= 0;
  if (G_IS_PARAM_SPEC_UINT(described)) return G_PARAM_SPEC_UINT(described)->minimum == 0;
  return false;
}

// Zero means that no upper limit is known, and the callers then skip their clamp.
std::uint32_t property_max(GParamSpec* described) {
  if (G_IS_PARAM_SPEC_UINT(described)) return G_PARAM_SPEC_UINT(described)->maximum;
  if (G_IS_PARAM_SPEC_INT(described)) return static_cast<std::uint32_t>(std::max(0, G_PARAM_SPEC_INT(described)->maximum));
  return 0;
}

// The rate property of an element and its unit; the known software encoders
// take kbit/s in "bitrate" (x264enc, x265enc) or "target-bitrate" (av1enc).
void describe_rate(GstElement* element, const std::string& factory, EncoderElement& out) {
  const char* name = nullptr;
  std::uint32_t unit = 1000;
  // This test comes first because av1enc also has "target-bitrate" but counts it in kbit/s. In the
  // general branch below it would get a unit of 1 and a value 1000 times too large.
  if (factory == "av1enc") {
    name = "target-bitrate";
  } else if (property(element, "bitrate")) {
    name = "bitrate";
  } else if (property(element, "target-bitrate")) {
    name = "target-bitrate";
    unit = 1;
  }
  // Leaving here keeps rate_property empty, which makes the launch text omit the rate and
  // Encoder::rates leave the element's rate alone.
  if (!name) return;
  GParamSpec* param = property(element, name);
  if (!param || !(param->flags & G_PARAM_WRITABLE)) return;
  out.rate_property = name;
  out.rate_unit = unit;
  out.rate_max = property_max(param);
  // av1enc applies a changed rate to its running encoder at the next picture,
  // though it does not flag the property so.
  out.rate_live = (param->flags & GST_PARAM_MUTABLE_PLAYING) != 0 || factory == "av1enc";
}

// The name "enc" is how Encoder::build finds the element again. The huge key frame distance leaves
// key frames to requests instead of a fixed period, and the absence of B-frames and lookahead
// keeps units in input order, which Encoder::on_unit relies on.
std::string known_encoder_text(const std::string& factory, const MediaProfile& media, std::uint32_t units) {
  std::ostringstream out;
  if (factory == "x264enc") {
    out << "x264enc name=enc tune=zerolatency speed-preset=ultrafast bframes=0 b-adapt=false key-int-max=2147483647 "
           "bitrate="
        << units << " ! video/x-h264,profile=" << media.codec_profile;
  } else if (factory == "x265enc") {
    out << "x265enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=2147483647 log-level=error bitrate="
        << units << " ! video/x-h265,profile=main";
  } else {
    // VBR: this libaom's one-pass CBR trips an assertion in its rate control.
    // The element's default "max-quantizer" of 0 pins the quantizer to its
    // finest step, so that the rate control cannot go below what that costs:
    // the whole range lets it follow the target.
    out << "av1enc name=enc usage-profile=realtime cpu-used=10 end-usage=vbr lag-in-frames=0 "
           "keyframe-max-dist=2147483647 row-mt=true min-quantizer=0 max-quantizer=63 target-bitrate="
        << units;
  }
  return out.str();
}

// Any other encoder, set up for low latency the way the probe runs it.
std::string generic_encoder_text(GstElement* element, const std::string& factory, const EncoderElement& rate,
                                 std::uint32_t units) {
  std::ostringstream out;
  out << factory << " name=enc";
  if (!rate.rate_property.empty()) out << " " << rate.rate_property << "=" << units;
  // B-frames and lookahead make an encoder hold pictures back. Each option is written only if this
  // element has it and accepts zero, since an unknown property would make the launch text fail to
  // parse.
  for (const char* name : {"bframes", "b-frames", "rc-lookahead"}) {
    if (GParamSpec* param = property(element, name); param && can_be_zero(param)) out << " " << name << "=0";
  }
  if (property(element, "zerolatency")) out << " zerolatency=true";
  if (property(element, "low-latency")) out << " low-latency=true";
  if (property(element, "async-depth")) out << " async-depth=1";
  return out.str();
}

}  // namespace

// Runs before a session's codec is known, so a named element passes if it handles at least one of
// the three codecs. checked_factory repeats the test with the real codec when a session starts.
std::optional<std::string> request_problem(const ElementRequest& request, bool encoder) {
  if (request.element.empty()) return std::string("no element named");
  // Which software element is needed depends on the session's codec, so a missing one shows up
  // when the session starts.
  if (request.element == "software") return std::nullopt;
  if (request.element == "auto") {
    if (request.probe_report.empty()) return std::string("\"auto\" needs the codec probe's report");
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // the next test catches.
    const auto document = nlohmann::json::parse(request.probe_report, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("videoCodecMatrix") ||
        !document["videoCodecMatrix"].is_array()) {
      return std::string("the codec probe's report is not a report");
    }
    return std::nullopt;
  }
  FactoryPtr factory = find_factory(request.element);
  if (!factory) return "element " + request.element + " is not installed";
  const GstPadDirection direction = encoder ? GST_PAD_SRC : GST_PAD_SINK;
  for (const char* codec : {"h264", "hevc", "av1"}) {
    if (handles_codec(factory.get(), codec, direction)) return std::nullopt;
  }
  return "element " + request.element + (encoder ? " is not a video encoder" : " is not a video decoder") +
         " of h264, hevc or av1";
}

std::optional<std::string> report_choice(const std::string& report, const MediaProfile& media, const char* operation,
                                         std::string& error) {
  const auto document = nlohmann::json::parse(report, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !document.contains("videoCodecMatrix") ||
      !document["videoCodecMatrix"].is_array()) {
    error = "the codec probe's report is not a report";
    return std::nullopt;
  }
  std::optional<std::string> software;
  for (const auto& entry : document["videoCodecMatrix"]) {
    if (!entry.is_object()) continue;
    // A missing key or a value of another type reads as empty text, so a malformed entry is
    // skipped instead of throwing.
    const auto text = [&](const char* key) {
      const auto found = entry.find(key);
      return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto number = [&](const char* key) {
      const auto found = entry.find(key);
      return found != entry.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    // The size must match exactly: an entry for 1920x1080 says nothing about a 1280x720 session.
    if (text("codec") != report_codec(media.codec) || text("operation") != operation || text("support") != "Supported" ||
        number("width") != media.width || number("height") != media.height) {
      continue;
    }
    const std::string backend = text("backend");
    if (backend.empty() || !factory_exists(backend)) continue;
    const auto hardware = entry.find("hardware");
    // The first hardware entry wins at once, while the first software one is only remembered. With
    // x264enc listed before a hardware encoder, the hardware encoder is still chosen.
    if (hardware != entry.end() && hardware->is_boolean() && hardware->get<bool>()) return backend;
    if (!software) software = backend;
  }
  if (software) return software;
  error = std::string("the codec probe's report marks no ") + operation + " element Supported for " + media.codec +
          " at " + std::to_string(media.width) + "x" + std::to_string(media.height);
  return std::nullopt;
}

std::optional<EncoderElement> choose_encoder(const ElementRequest& request, const MediaProfile& media,
                                             std::uint32_t start_kbps, std::string& error) {
  const auto name = resolve(request, media, true, error);
  if (!name) return std::nullopt;
  FactoryPtr factory = checked_factory(*name, media, true, error);
  if (!factory) return std::nullopt;
  // This instance serves to read properties only. The pipeline makes its own from the launch text.
  ElementPtr element(gst_element_factory_create(factory.get(), nullptr));
  if (!element) {
    error = "element " + *name + " cannot be made";
    return std::nullopt;
  }
  // A new element carries a floating reference. Sinking it gives the ElementPtr a real one to
  // release.
  gst_object_ref_sink(element.get());
  EncoderElement out;
  out.factory = *name;
  out.hardware = is_hardware(factory.get());
  describe_rate(element.get(), *name, out);
  // Converts kbit/s to the property's unit: 8000 stays 8000 with a unit of 1000 and becomes
  // 8000000 with a unit of 1. The product is taken in 64 bits, and the result is at least 1.
  std::uint32_t units = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(
                                                       std::uint64_t{start_kbps} * 1000 / out.rate_unit));
  if (out.rate_max) units = std::min(units, out.rate_max);
  const bool known = *name == "x264enc" || *name == "x265enc" || *name == "av1enc";
  out.description = known ? known_encoder_text(*name, media, units) : generic_encoder_text(element.get(), *name, out, units);
  return out;
}

std::optional<DecoderElement> choose_decoder(const ElementRequest& request, const MediaProfile& media,
                                             std::string& error) {
  const auto name = resolve(request, media, false, error);
  if (!name) return std::nullopt;
  FactoryPtr factory = checked_factory(*name, media, false, error);
  if (!factory) return std::nullopt;
  DecoderElement out;
  out.factory = *name;
  out.hardware = is_hardware(factory.get());
  // Frame threading in the libav decoders delays output by about a picture per thread. Slice
  // threading splits the work within a picture and avoids that delay.
  out.description = name->starts_with("avdec_") ? *name + " name=dec thread-type=slice" : *name + " name=dec";
  return out;
}

}  // namespace orv::gst
