// The Host's video encoder, chosen and tried before any Player connects: with
// --codec auto, the first of H.264, H.265 and AV1 for which liborv-gst's
// "auto" finds an element that orv-codec-probe's report marks Supported for
// the session's profile (hardware first) and that really starts; with a named
// codec (or without a report) that codec's software element. A missing
// encoder is thus reported at start.
//
// Threads: the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "local_session.h"
#include "stop_signal.h"

namespace orv::stream {

struct EncoderChoice {
  std::string codec;    // the media record's codec the session streams
  std::string request;  // liborv-gst's element request: "auto" or "software"
  std::string report;   // the probe's report for "auto"
  std::string element;  // the element that started
};

// The first of `codecs` whose encoder starts for `shape` (its codec
// replaced); "auto" with `report` when it is not empty, else "software".
// Nothing, and every codec's reason in `problem`, when none starts.
std::optional<EncoderChoice> choose_encoder(const std::vector<std::string>& codecs, const StreamShape& shape,
                                            const std::string& report, std::string& problem);

// The Host's choice at start, saying it: with `probe`, orv-codec-probe's
// report for `shape` first (without one, the software elements, saying why);
// then choose_encoder over `codecs`. Nothing, having said why, when no
// encoder starts (`status` 1) or `stop` was raised during the probe (130).
std::optional<EncoderChoice> host_encoder(bool probe, const std::vector<std::string>& codecs, const StreamShape& shape,
                                          const StopSignal& stop, int& status);

}  // namespace orv::stream
