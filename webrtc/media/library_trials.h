// The WebRTC library's field trials this engine's peer connection factories
// run with: a view of one fixed setting string, given to each factory (the
// library's process-wide trial string is left alone).
//
// The sender's pacer may send a burst: its debt may grow up to what the
// pacing rate sends in 60 ms (3.6 frame intervals at 60 fps), so an access
// unit up to that size leaves at once instead of being spread at the rate
// (the library paces video at 1.1 times its estimate). A desktop's units are
// uneven: one that changes much of the picture is several times the mean,
// and the estimate on a fast path often sits just above the mean rate (it
// grows only to 1.5 times what was sent and backs off to 0.85 times it), so
// with a 40 ms allowance such a unit of three or four times the mean took 15
// to 20 ms more to leave. The average rate still follows the bandwidth
// estimate, so congestion control keeps its hold on the link; a longer
// allowance (100 ms) lets the bursts themselves read as a queue growing on a
// slow link, and the estimate there falls far under the link's capacity.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/field_trials_view.h"

namespace orv::internet::webrtc {

// The setting string ("Name/value/Name/value/"), for the factories and tests.
const std::string& library_trial_text();

// A new view of library_trial_text() for one factory (or of the text set
// below).
std::unique_ptr<::webrtc::FieldTrialsView> make_library_trials();

// For benchmarks that compare settings in one process: factories made from
// now on get `text` instead ("" is the library's defaults), until it is set
// back to nothing. Not reachable through the C interface.
void measure_with_library_trials(std::optional<std::string> text);

}  // namespace orv::internet::webrtc
