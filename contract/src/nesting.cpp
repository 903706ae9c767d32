#include "orv/internet/nesting.h"

#include <string>

#include <nlohmann/json.hpp>

namespace orv::internet {
namespace {

// SAX handler that keeps nothing but the number of open containers. The
// library's SAX parser is iterative, so this pass itself never recurses.
class DepthCounter {
 public:
  explicit DepthCounter(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(std::string&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (++depth_ > max_depth_) {
      too_deep_ = true;
      return false;  // stops the pass
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

bool nested_within(std::string_view text, std::size_t max_depth) noexcept {
  try {
    DepthCounter counter(max_depth);
    nlohmann::json::sax_parse(text.begin(), text.end(), &counter, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    return !counter.too_deep();
  } catch (...) {
    // Only allocation can fail here; a text that cannot even be counted is refused.
    return false;
  }
}

}  // namespace orv::internet
