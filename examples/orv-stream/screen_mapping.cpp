#include "screen_mapping.h"

#include <algorithm>

namespace orv::stream {

ScreenMapping::ScreenMapping(std::uint32_t picture_width, std::uint32_t picture_height, std::uint32_t screen_width,
                             std::uint32_t screen_height)
    : screen_width_(std::max<std::uint32_t>(screen_width, 1)), screen_height_(std::max<std::uint32_t>(screen_height, 1)) {
  // The height the screen takes at the picture's full width; when that does
  // not fit, the width it takes at the picture's full height (rounded down,
  // the bars sharing the rest, the odd pixel at the end).
  const std::uint64_t tall = std::uint64_t{picture_width} * screen_height_ / screen_width_;
  if (tall <= picture_height) {
    shown_width_ = picture_width;
    shown_height_ = static_cast<std::uint32_t>(tall);
    top_ = (picture_height - shown_height_) / 2;
  } else {
    shown_width_ = static_cast<std::uint32_t>(std::uint64_t{picture_height} * screen_width_ / screen_height_);
    shown_height_ = picture_height;
    left_ = (picture_width - shown_width_) / 2;
  }
  shown_width_ = std::max<std::uint32_t>(shown_width_, 1);
  shown_height_ = std::max<std::uint32_t>(shown_height_, 1);
}

ScreenPoint ScreenMapping::to_screen(std::int32_t x, std::int32_t y) const {
  // The screen pixel under the picture pixel's centre.
  const auto along = [](std::int32_t at, std::uint32_t start, std::uint32_t shown, std::uint32_t screen) {
    const double inside = (static_cast<double>(at) - start + 0.5) * screen / shown;
    return static_cast<std::int32_t>(std::clamp(inside, 0.0, static_cast<double>(screen - 1)));
  };
  return {along(x, left_, shown_width_, screen_width_), along(y, top_, shown_height_, screen_height_)};
}

}  // namespace orv::stream
