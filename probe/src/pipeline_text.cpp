// The launch texts of the encoder and decoder probe pipelines.
#include <string>

#include "codec_facts.h"
#include "orv/video/gst.h"

namespace orv::video::gst {

namespace {
// The caps quote is left open on purpose; both builders add the video fields and close it. The
// three element names must match those that `probe` looks up.
constexpr std::string_view source = "appsrc name=codec_probe_source is-live=true format=time caps=\"";
// sync=false hands over frames as soon as they are ready instead of at their timestamps, which the
// timing check in `probe` relies on.
constexpr std::string_view sink = " ! appsink name=codec_probe_sink sync=false max-buffers=3";
}  // namespace

std::string encoder_pipeline(std::string_view description, std::string_view input_format, ORVVideoCodec codec,
                             const ORVCodecProfile& profile, bool rtp) {
  const CodecFacts& facts = codec_facts(codec);
  std::string text{source};
  text += "video/x-raw,format=";
  text += input_format;
  text += ",width=" + std::to_string(profile.width) + ",height=" + std::to_string(profile.height) +
          ",framerate=" + std::to_string(profile.fps) + "/1";
  text += "\" ! ";
  text += description;
  // Must follow the description directly, so that the name lands on the encoder and not on the
  // parser.
  text += " name=codec_probe ! ";
  text += facts.parser;
  text += facts.parser_option;
  text += " ! ";
  text += facts.caps_name;
  text += facts.stream_caps;
  // Forces negotiation to the High profile, which `Judge` then confirms on the first output.
  if (rtp && codec == ORVVideoCodecH264) text += ",profile=high";
  text += sink;
  return text;
}

std::string decoder_pipeline(std::string_view name, bool hardware_factory, ORVVideoCodec codec,
                             const ORVCodecProfile& profile) {
  const CodecFacts& facts = codec_facts(codec);
  std::string text{source};
  text += facts.caps_name;
  text += ",width=" + std::to_string(profile.width) + ",height=" + std::to_string(profile.height) +
          ",framerate=" + std::to_string(profile.fps) + "/1,stream-format=";
  text += codec == ORVVideoCodecAV1 ? "obu-stream,alignment=tu" : "byte-stream,alignment=au";
  text += "\" ! ";
  text += facts.parser;
  text += " ! ";
  text += name;
  text += " name=codec_probe";
  // A software decoder may produce another raw layout, so a converter bridges to the format below.
  // A hardware decoder has to deliver that format in system memory itself.
  if (!hardware_factory) text += " ! videoconvert";
  text += " ! video/x-raw,format=";
  text += profile.bit_depth == 10 ? "P010_10LE" : "NV12";
  text += sink;
  return text;
}

}  // namespace orv::video::gst
