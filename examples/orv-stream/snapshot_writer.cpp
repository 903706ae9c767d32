/*
 * Writes pictures as PNG files under a limit per run, and checks the Player's output paths before
 * the session starts. take reserves a name by creating the file, closes it and lets the PNG writer
 * fill it by path. Failures there are said and the run goes on, whereas player_outputs_usable
 * reports through its result and problem.
 */
#include "snapshot_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "modes.h"
#include "orv/media/png_file.h"

namespace orv::stream {

void SnapshotWriter::take(const Picture& picture) {
  if (folder_.empty()) return;
  if (written_ >= max_snapshots) {
    // Said once; later calls past the limit return silently.
    if (!told_limit_) say("player: " + std::to_string(max_snapshots) + " snapshots written; no more are taken");
    told_limit_ = true;
    return;
  }
  const auto path =
      (std::filesystem::path(folder_) / ("snapshot-" + std::to_string(picture.number()) + ".png")).string();
  // The name is ours only if this call made the file.
  const int made = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // A name already present ends here too, so a second snapshot of the same picture number is
  // reported and not written.
  if (made < 0) {
    say("player: snapshot not written: " + path + ": " + std::strerror(errno));
    return;
  }
  ::close(made);
  // An empty text means success. On failure the file made above is removed, which frees its name
  // for another try.
  const auto failure = media::write_png(picture, path);
  if (!failure.empty()) {
    ::unlink(path.c_str());
    say("player: snapshot not written: " + failure);
    return;
  }
  // Only finished files count towards the limit.
  ++written_;
  say("player: snapshot of picture #" + std::to_string(picture.number()) + ": " + path);
}

bool player_outputs_usable(const std::string& snapshots, const std::string& wav, const std::string& pictures,
                           std::string& problem) {
  std::error_code error;
  if (!snapshots.empty()) {
    // With an error_code, a failed lookup gives false instead of throwing.
    if (!std::filesystem::is_directory(snapshots, error)) {
      problem = "the snapshot folder " + snapshots + " does not exist (make it, or leave out --snapshots)";
      return false;
    }
    if (::access(snapshots.c_str(), W_OK | X_OK) != 0) {
      problem = "the snapshot folder " + snapshots + " is not writable: " + std::strerror(errno);
      return false;
    }
  }
  // The WAV recording and the record of shown pictures go to new files only.
  for (const auto& [file, option] : {std::pair{&wav, "--wav"}, std::pair{&pictures, "--pictures"}}) {
    if (file->empty()) continue;
    // symlink_status does not follow links, so a link whose target is absent still counts as
    // existing.
    if (std::filesystem::exists(std::filesystem::symlink_status(*file, error))) {
      problem = *file + " exists already; the Player does not overwrite it (name a new file for " + option + ")";
      return false;
    }
    const auto folder = std::filesystem::path(*file).parent_path();
    // A bare name such as "out.wav" has an empty parent, meaning the current directory, and skips
    // this check.
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
      problem = "the folder of " + *file + " does not exist";
      return false;
    }
  }
  return true;
}

}  // namespace orv::stream
