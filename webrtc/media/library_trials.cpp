/*
 * Parses a setting string into a name-to-value table that the WebRTC library queries through its
 * field trials view. make_library_trials uses the override text if one is set and the built-in
 * text otherwise; each view owns its parsed table, so changing the override later affects only
 * views made afterwards.
 */
#include "media/library_trials.h"

#include <map>
#include <mutex>
#include <optional>

namespace orv::internet::webrtc {
namespace {

// A fixed "Name/value/Name/value/" string read as the library reads its own.
class FixedTrials : public ::webrtc::FieldTrialsView {
 public:
  explicit FixedTrials(const std::string& text) {
    std::size_t at = 0;
    // A pair is stored only once both its slashes are found: "A/1/B/2" yields A=1 and drops B. A
    // repeated name keeps its last value.
    while (at < text.size()) {
      const auto name_end = text.find('/', at);
      if (name_end == std::string::npos) break;
      const auto value_end = text.find('/', name_end + 1);
      if (value_end == std::string::npos) break;
      values_[text.substr(at, name_end - at)] = text.substr(name_end + 1, value_end - name_end - 1);
      at = value_end + 1;
    }
  }
  std::string Lookup(absl::string_view key) const override {
    const auto found = values_.find(std::string(key));
    return found == values_.end() ? std::string() : found->second;
  }

 private:
  std::map<std::string, std::string> values_;  // constant after construction
};

}  // namespace

namespace {

std::mutex measured_mutex;
std::optional<std::string> measured_text;  // guarded by measured_mutex

}  // namespace

const std::string& library_trial_text() {
  static const std::string text = "WebRTC-BurstyPacer/burst:60ms/";
  return text;
}

void measure_with_library_trials(std::optional<std::string> text) {
  std::lock_guard lock(measured_mutex);
  measured_text = std::move(text);
}

std::unique_ptr<::webrtc::FieldTrialsView> make_library_trials() {
  {
    // Held through the parsing as well, since another thread could replace measured_text midway.
    std::lock_guard lock(measured_mutex);
    if (measured_text) return std::make_unique<FixedTrials>(*measured_text);
  }
  return std::make_unique<FixedTrials>(library_trial_text());
}

}  // namespace orv::internet::webrtc
