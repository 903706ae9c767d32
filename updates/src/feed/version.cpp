// Decimal numbers and three-part versions, and their ordering.
#include <limits>

#include "orv/updates/failure.h"
#include "orv/updates/feed.h"

namespace orv::updates {
namespace {

constexpr std::uint64_t component_limit = 1000000;

}  // namespace

std::uint64_t number(std::string_view text) {
  if (text.empty()) throw Failure("metadata_number");
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char character : text) {
    if (character < '0' || character > '9') throw Failure("metadata_number");
    const auto digit = static_cast<std::uint64_t>(character - '0');
    // Tests for overflow before multiplying. The largest value, 18446744073709551615, passes: its
    // last digit 5 gives a bound of 1844674407370955161, equal to the value so far. A last digit
    // of 6 lowers the bound by one and is refused.
    if (value > (most - digit) / 10) throw Failure("metadata_number");
    value = value * 10 + digit;
  }
  return value;
}

// "1.2" fails because the text ends at index 1, and "1..2" fails in number() on the empty part.
Version version(std::string_view text) {
  Version parts{};
  std::size_t start = 0;
  for (std::size_t index = 0;; ++index) {
    const std::size_t stop = text.find('.', start);
    const std::string_view component =
        text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    const std::uint64_t value = number(component);
    if (value > component_limit) throw Failure("metadata_version");
    parts[index] = value;
    if (stop == std::string_view::npos) {
      if (index < 2) throw Failure("metadata_version");
      return parts;
    }
    // A dot after the third part is refused here, before index could run past the array.
    if (index == 2) throw Failure("metadata_version");
    start = stop + 1;
  }
}

// Parts compare as numbers from the left, so 1.10.0 is newer than 1.9.9; malformed text throws.
bool newer(std::string_view candidate, std::string_view installed) { return version(candidate) > version(installed); }

}  // namespace orv::updates
