// The Player's window (GTK 3): the latest decoded picture scaled to fit, with
// the status line under it and in the title; its pointer and keyboard events,
// mapped to the pixels of the Host's picture, go to `on_input`; when the
// window loses the focus, the releases of every key and button it holds. F11
// switches full screen in and out (the picture alone, scaled to fit); it is
// the window's own key and never reaches the Host.
//
// Threads: everything runs on the main thread, which also runs GTK's main
// loop through `run_for`; `source` and `on_input` are called from there.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "input_packet.h"
#include "stream_pictures.h"

namespace orv::stream {

class PlayerWindow {
 public:
  // Asked about 60 times a second for a picture newer than the one numbered
  // `shown`; null when there is none.
  using Source = std::function<PictureRef(std::uint32_t shown)>;
  using InputHandler = std::function<void(const InputEvent&)>;

  // Opens the window for pictures of `width` x `height` on $DISPLAY, full
  // screen when `fullscreen`; null (and `problem` set) when GTK cannot open
  // the display.
  static std::unique_ptr<PlayerWindow> open(std::uint32_t width, std::uint32_t height, bool fullscreen,
                                            Source source, InputHandler on_input, std::string& problem);
  PlayerWindow(const PlayerWindow&) = delete;
  PlayerWindow& operator=(const PlayerWindow&) = delete;
  ~PlayerWindow();  // destroys the window

  void set_status(const std::string& line);
  // Runs GTK's main loop until `limit` has passed or `done` holds (asked
  // every 10 ms) or the window was closed.
  void run_for(std::chrono::milliseconds limit, const std::function<bool()>& done);
  // The user closed the window.
  bool closed() const;

  struct Inner;

 private:
  explicit PlayerWindow(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace orv::stream
