// Which GStreamer element a codec pipeline runs, and how it is driven: the
// element the host names, the software one of the session's codec, or "auto":
// the best one that orv-codec-probe's report marks Supported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "media_profile.h"

namespace orv::gst {

struct EncoderElement {
  std::string factory;        // element name
  std::string description;    // launch text from the element (named "enc") to its output caps
  std::string rate_property;  // the bit rate property, empty when there is none
  std::uint32_t rate_unit = 1000;  // bit/s per unit of that property
  std::uint32_t rate_max = 0;      // its largest value
  bool rate_live = false;     // the property may change while playing
  bool hardware = false;
};

struct DecoderElement {
  std::string factory;
  std::string description;  // launch text of the decoder element
  bool hardware = false;
};

// What the host asked for: an element name, "software" or "auto" with the
// probe's report. `error` gets the reason when nothing is chosen.
struct ElementRequest {
  std::string element;
  std::string probe_report;
};

// Whether a request names something that can exist here (a named element must
// be in the registry); the reason otherwise.
std::optional<std::string> request_problem(const ElementRequest& request, bool encoder);

std::optional<EncoderElement> choose_encoder(const ElementRequest& request, const MediaProfile& media,
                                             std::uint32_t start_kbps, std::string& error);
std::optional<DecoderElement> choose_decoder(const ElementRequest& request, const MediaProfile& media,
                                             std::string& error);

// The backend that `report` (the probe's JSON text) names first among the
// Supported entries of this codec, operation ("encode" or "decode") and size:
// hardware entries before software ones, each in report order, skipping names
// the registry lacks. Nothing (and the reason) when none qualifies.
std::optional<std::string> report_choice(const std::string& report, const MediaProfile& media, const char* operation,
                                         std::string& error);

}  // namespace orv::gst
