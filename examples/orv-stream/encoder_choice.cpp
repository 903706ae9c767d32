/*
 * Picks a video encoder by really starting one. host_encoder may first obtain a probe report, then
 * hands it to choose_encoder, which tries the codecs in the caller's order and returns the first
 * that starts. An empty report is what selects the software request, so a failed probe still leads
 * to a trial.
 */
#include "encoder_choice.h"

#include <stdexcept>

#include "codec_probe_run.h"
#include "modes.h"
#include "stream_codecs.h"
#include "video_codec.h"

namespace orv::stream {

std::optional<EncoderChoice> choose_encoder(const std::vector<std::string>& codecs, const StreamShape& shape,
                                            const std::string& report, std::string& problem) {
  problem.clear();
  const std::string request = report.empty() ? "software" : "auto";
  for (const auto& codec : codecs) {
    StreamShape tried = shape;
    tried.codec = codec;
    std::string why;
    try {
      // The encoder lives just for this trial and is destroyed on leaving the block; the choice
      // keeps its element name.
      HostEncoder encoder(request, report);
      why = encoder.try_start(tried.media().dump());
      if (why.empty()) return EncoderChoice{codec, request, report, encoder.element()};
    } catch (const std::exception& refused) {
      // A throw counts as this codec's refusal, and the loop goes on to the next.
      why = refused.what();
    }
    problem += (problem.empty() ? "" : "; ") + codec_label(codec) + ": " + why;
  }
  return std::nullopt;
}

std::optional<EncoderChoice> host_encoder(bool probe, const std::vector<std::string>& codecs, const StreamShape& shape,
                                          const StopSignal& stop, int& status) {
  std::string report, problem;
  if (probe) {
    const auto found = run_codec_probe(shape, std::chrono::seconds(60), stop, problem);
    // Checked before `found`, since a stopped probe also returns nothing and would otherwise fall
    // back to software.
    if (stop.raised()) {
      say("orv-stream host: stopped by the user while probing the codecs");
      status = 130;
      return std::nullopt;
    }
    if (found) {
      report = *found;
    } else {
      say("orv-stream host: no codec probe report (" + problem + "); the software encoders are used");
    }
  }
  auto choice = choose_encoder(codecs, shape, report, problem);
  if (!choice) {
    say("orv-stream host: FAILED: no video encoder starts for " + std::to_string(shape.width) + "x" +
        std::to_string(shape.height) + " at " + std::to_string(shape.fps) + " fps" +
        (report.empty() ? std::string() : std::string(" among those the codec probe reports Supported")) + ": " +
        problem);
    status = 1;
    return std::nullopt;
  }
  say("orv-stream host: video encoder " + choice->element + " (" + codec_label(choice->codec) + ")" +
      (report.empty() ? std::string() : std::string(", chosen from the codec probe's report")));
  return choice;
}

}  // namespace orv::stream
