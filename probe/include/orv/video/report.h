#pragma once
// The JSON report: capability objects, encoder summaries and the whole document.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "orv/video/capability.h"

namespace orv::video {

// A JSON string literal: quotation mark and backslash escaped, control bytes as
// \u00xx, every other byte unchanged.
std::string json_string(std::string_view text);

// "Supported", "Unsupported" or "Unknown" for one matrix entry.
std::string_view support_text(const Capability& capability);

// The matrix as a JSON array text of capability objects, in matrix order.
std::string matrix_json(const Matrix& matrix);

// The three encoder summaries (H.264, HEVC, AV1) for the requested profile, as a JSON array text.
std::string encoder_json(const Matrix& native, const ORVCodecProfile& requested);

// True for the twelve hardware encoder names whose bit rate the RTP path may change:
// "nvautogpu", "nv", "qsv" or "va", then "h264", "h265" or "av1", then "enc".
bool gstreamer_encoder(std::string_view name);

// The whole document. Raises when a composed text is not valid JSON.
nlohmann::json report(const Matrix& native, const Matrix& rtp, const std::vector<std::string>& rate_control,
                      const ORVCodecProfile& requested);

}  // namespace orv::video
