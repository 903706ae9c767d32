// What the streaming part of a side needs from the way the two sides met (the
// TCP rendezvous or the signaling service): whether that way is gone, why,
// and how to tell the other side that this one ends.
//
// Threads: all three run on the main thread.
#pragma once

#include <functional>
#include <string>

namespace orv::stream {

struct Meeting {
  std::function<bool()> ended;           // the way of meeting ended (empty: it cannot end by itself)
  std::function<std::string()> failure;  // why, for a failure line ("" when nothing to add)
  std::function<void()> farewell;        // tells the other side this one ends ("bye" or "cancel")
};

}  // namespace orv::stream
