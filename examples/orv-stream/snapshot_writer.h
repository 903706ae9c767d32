// The Player's PNG snapshots, only when a folder was asked for (--snapshots):
// each file's name is taken with O_EXCL before the picture is written into
// it, so no existing file is ever overwritten, and at most `max_snapshots`
// are written in one run.
//
// Threads: the main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "stream_pictures.h"

namespace orv::stream {

class SnapshotWriter {
 public:
  static constexpr std::uint32_t max_snapshots = 100;

  // `folder` empty: no snapshots.
  explicit SnapshotWriter(std::string folder) : folder_(std::move(folder)) {}

  // Writes `picture` as snapshot-NUMBER.png, saying where (or why not).
  void take(const Picture& picture);
  std::uint32_t written() const { return written_; }

 private:
  std::string folder_;
  std::uint32_t written_ = 0;
  bool told_limit_ = false;
};

// Whether the Player can write what it was asked to, checked before it meets
// the Host: the snapshot folder exists and is writable, and neither the WAV
// file nor the file of shown pictures exists yet. `problem` says why not.
bool player_outputs_usable(const std::string& snapshots, const std::string& wav, const std::string& pictures,
                           std::string& problem);

}  // namespace orv::stream
