// Input made on an X display through the XTest extension, as if from its own
// pointer and keyboard: the connection to the display is opened with the
// object and closed with it. It knows the display's screen size and its
// keyboard map (which key gives which keysym, with or without Shift); a keysym
// the map lacks is lent one of the map's spare keys (those that give nothing),
// which get nothing back when the object goes. What to press and when is its
// user's business.
//
// Threads: none of its own; one thread at a time (its owner's lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace orv::stream {

class XInputInjector {
 public:
  // Nothing (and `problem` set) when the display cannot be opened or has no
  // XTest extension.
  static std::unique_ptr<XInputInjector> open(const std::string& display_name, std::string& problem);
  XInputInjector(const XInputInjector&) = delete;
  XInputInjector& operator=(const XInputInjector&) = delete;
  ~XInputInjector();

  // The default screen's size in pixels.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  void move(std::int32_t x, std::int32_t y);
  void button(unsigned button, bool down);
  void key(unsigned keycode, bool down);
  // The key that gives `keysym` on this display's keyboard map; 0 when none.
  unsigned keycode_of(std::uint32_t keysym) const;
  // The same, or else a spare key made to give it (the spares are lent in
  // turn, so one stays bound until as many other keysyms came); 0 when the
  // map has no spare key.
  unsigned key_for(std::uint32_t keysym);
  // The keysym key `keycode` gives with Shift or without (a key with one
  // level gives the same either way).
  std::uint32_t symbol_of(unsigned keycode, bool shifted) const;
  // Sends what was made to the server.
  void flush();

 private:
  explicit XInputInjector(_XDisplay* display);
  _XDisplay* display_;
  std::uint32_t width_ = 0, height_ = 0;
  std::vector<std::pair<unsigned, std::uint32_t>> spares_;  // key code, the keysym lent to it (0: none)
  std::size_t next_spare_ = 0;
};

}  // namespace orv::stream
