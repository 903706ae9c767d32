// Where a pixel of the streamed picture lies on the grabbed screen. The screen
// is scaled to the picture's size keeping its shape, centred between black
// bars (as the screen feed's videoscale add-borders=true lays it out), so a
// point of the picture maps back through the bars and the scale; a point on a
// bar maps to the screen's nearest edge.
#pragma once

#include <cstdint>

namespace orv::stream {

struct ScreenPoint {
  std::int32_t x = 0, y = 0;
};

class ScreenMapping {
 public:
  ScreenMapping(std::uint32_t picture_width, std::uint32_t picture_height, std::uint32_t screen_width,
                std::uint32_t screen_height);
  ScreenPoint to_screen(std::int32_t x, std::int32_t y) const;

 private:
  std::uint32_t screen_width_, screen_height_;
  // The screen's part of the picture: its top-left corner and size.
  std::uint32_t left_ = 0, top_ = 0, shown_width_ = 0, shown_height_ = 0;
};

}  // namespace orv::stream
