/*
 * Runs a Node script as a child process and talks to it in lines of JSON: commands go to its
 * standard input, events come from its standard output. A reader thread appends each line to
 * lines_ and signals changed_; the waiting methods search that list under mutex_. Lines are kept
 * for the life of the object, so a wait can also be met by something that arrived earlier. The
 * constructor returns once a readiness line has come, and shutdown() ends the child before it
 * joins the reader. Temporary directories are handled here as well.
 */
#include "service_process.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orv::test {

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer.
  std::string pattern = std::filesystem::temp_directory_path().string() + "/orv-signaling-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ServiceProcess::ServiceProcess(const std::string& script, const nlohmann::json& config,
                               std::function<bool(const nlohmann::json&)> ready) {
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of this child and of others started later. The dup2
  // actions below clear the flag on descriptors 0 and 1, which the child does need.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string node = ORV_TEST_NODE;
  const std::string text = config.dump();
  char* argv[] = {const_cast<char*>(node.c_str()), const_cast<char*>(script.c_str()), const_cast<char*>(text.c_str()),
                  nullptr};
  const int rc = posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends. While it held out[1] open, the reader would never
  // see end of file.
  close(in[0]);
  close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    close(to_child_);
    close(from_child_);
    throw std::runtime_error("spawn node");
  }
  reader_ = std::thread([this] { read_lines(); });
  const auto started = ready ? wait_for(ready, std::chrono::minutes(5)) : wait_for(has({{"ev", "listening"}}));
  if (!started) {
    // The destructor does not run when a constructor throws, and destroying a thread that is still
    // joinable would terminate the program.
    shutdown();
    throw std::runtime_error("test service did not start");
  }
  // Stays 0 if the readiness line names no port, as is possible with a custom ready predicate.
  port_ = started->value("port", 0);
}

ServiceProcess::~ServiceProcess() { shutdown(); }

// Can be called repeatedly, because each handle is reset after use. The order matters: the child's
// end closes its output, which makes the reader's read() return and the join possible. from_child_
// is closed last since the reader uses it until then.
void ServiceProcess::shutdown() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (to_child_ >= 0) close(to_child_);
  to_child_ = -1;
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) close(from_child_);
  from_child_ = -1;
}

void ServiceProcess::read_lines() {
  // A read may end in the middle of a line or bring several at once, so the unfinished rest waits
  // here for the next chunk.
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      // With exceptions turned off, malformed text becomes a discarded value. A throw in this
      // thread would end the program.
      auto line = nlohmann::json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  // Wakes waiters when the output ends, so they need not run into their timeouts.
  ended_ = true;
  changed_.notify_all();
}

void ServiceProcess::command(const nlohmann::json& command) {
  std::size_t before;
  {
    std::lock_guard lock(mutex_);
    // Noted before the write, so that a quick answer is not missed and a "done" from an earlier
    // command does not count.
    before = lines_.size();
  }
  const std::string line = command.dump() + "\n";
  if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("write to test service");
  }
  std::unique_lock lock(mutex_);
  const bool done = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    for (std::size_t i = before; i < lines_.size(); ++i) {
      if (lines_[i].value("ev", "") == "done") return true;
    }
    return ended_;
  });
  if (!done) throw std::runtime_error("test service did not answer");
}

std::optional<nlohmann::json> ServiceProcess::wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // Starts from the first line each time. match runs with mutex_ held, so it must not call back
  // into this object.
  changed_.wait_for(lock, limit, [&] {
    for (const auto& line : lines_) {
      if (match(line)) {
        found = line;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

bool ServiceProcess::wait_count(const std::function<bool(const nlohmann::json&)>& match, std::size_t count) {
  std::unique_lock lock(mutex_);
  // The wait also stops when the output ends, perhaps with too few matches. The lines are
  // therefore counted again, still under the lock, to decide the result.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    std::size_t seen = 0;
    for (const auto& line : lines_) seen += match(line) ? 1 : 0;
    return seen >= count || ended_;
  }) && [&] {
    std::size_t seen = 0;
    for (const auto& line : lines_) seen += match(line) ? 1 : 0;
    return seen >= count;
  }();
}

std::vector<nlohmann::json> ServiceProcess::lines(const std::function<bool(const nlohmann::json&)>& match) {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& line : lines_) {
    if (match(line)) out.push_back(line);
  }
  return out;
}

std::function<bool(const nlohmann::json&)> has(const nlohmann::json& fields) {
  // Copies the fields, as the predicate may outlive the argument. Further members in a line are
  // ignored, and lines that failed to parse are no objects and do not match.
  return [fields](const nlohmann::json& line) {
    if (!line.is_object()) return false;
    for (const auto& [key, value] : fields.items()) {
      if (!line.contains(key) || line.at(key) != value) return false;
    }
    return true;
  };
}

}  // namespace orv::test
