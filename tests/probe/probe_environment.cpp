/*
 * Gives the probe tests a controlled GStreamer set-up and runs the probe program as a child
 * process with its output captured. prepare_process saves the starting environment, asks a forked
 * child where the needed plugins live, links them into a scratch directory and only then changes
 * this process's variables. run_probe builds each child's environment from that saved copy, not
 * from the live one, so it depends on prepare_process having run. Both share one ProcessState,
 * which also owns the scratch directory until the process exits.
 */
#include "probe_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <gst/gst.h>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace orv::video::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "orv-probe-test-XXXXXX").string();
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and the final name is
  // known only afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor, which would
  // end the process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

// Elements whose plugins the isolated runs may use: the pipeline pieces, the software
// codecs the stand-ins wrap, and the software decoders the probe looks for by name.
constexpr std::array<const char*, 11> needed_elements{
    "appsrc", "videoconvert", "h264parse", "x264enc", "x265enc", "av1enc",
    "av1dec", "avdec_h264", "videotestsrc", "identity", "capsfilter"};

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and by then it might belong to another file.
class Fd {
 public:
  explicit Fd(int fd) : fd_{fd} {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    // Makes a second reset, or the destructor after an early reset, do nothing.
    fd_ = -1;
  }

 private:
  int fd_;
};

std::array<int, 2> new_pipe() {
  std::array<int, 2> fds{-1, -1};
  // Close-on-exec keeps these descriptors out of the spawned program. It receives only the dup2
  // copies on its standard streams, which do not inherit the flag.
  if (pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  return fds;
}

struct Pipe {
  // Delegates so that both ends come from a single pipe2 call.
  Pipe() : Pipe(new_pipe()) {}
  Fd read;
  Fd write;

 private:
  explicit Pipe(std::array<int, 2> fds) : read{fds[0]}, write{fds[1]} {}
};

std::string read_all(int fd) {
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    // End of file comes only once every copy of the write end is closed. A read error ends the
    // loop the same way, with the text gathered so far.
    if (got <= 0) return text;
    text.append(chunk.data(), static_cast<size_t>(got));
  }
}

// Asks a child with the machine's default set-up where the needed plugins live.
std::vector<std::string> real_plugin_files() {
  Pipe pipe;
  // GStreamer is initialised in the child only. The parent stays uninitialised, so the variables
  // prepare_process sets later still take effect when it starts GStreamer itself.
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    gst_init(nullptr, nullptr);
    std::string listing;
    for (const char* name : needed_elements) {
      GstElementFactory* factory = gst_element_factory_find(name);
      // An element the machine lacks is left out of the listing instead of failing the set-up.
      if (factory == nullptr) continue;
      GstPlugin* plugin = gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(factory));
      if (plugin != nullptr && gst_plugin_get_filename(plugin) != nullptr) {
        listing += gst_plugin_get_filename(plugin);
        listing += "\n";
      }
      // Both the plugin and the factory lookup return a reference that the caller must release.
      if (plugin != nullptr) gst_object_unref(plugin);
      gst_object_unref(factory);
    }
    const bool written = ::write(pipe.write.get(), listing.data(), listing.size()) ==
                         static_cast<ssize_t>(listing.size());
    // _exit skips the exit handlers and stdio buffers copied from the parent, which must run or be
    // flushed only there.
    _exit(written ? 0 : 1);
  }
  // Without this the parent would hold a write end itself and read_all would never see end of
  // file. Reading comes before waitpid, since a child blocked on a full pipe could not exit.
  pipe.write.reset();
  const std::string listing = read_all(pipe.read.get());
  int status = 0;
  waitpid(child, &status, 0);
  std::vector<std::string> files;
  size_t start = 0;
  // Each name must end with a newline, as the child writes it. For "/a.so\n/b.so\n" (12
  // characters) the newlines are at 5 and 11, so start goes 0, 6, 12 and the loop stops with two
  // names.
  while (start < listing.size()) {
    const size_t end = listing.find('\n', start);
    files.push_back(listing.substr(start, end - start));
    start = end + 1;
  }
  return files;
}

// The counter gives each isolated run its own registry file name.
struct ProcessState {
  std::unique_ptr<TempDir> scratch;
  std::string plugin_dir;
  std::vector<std::string> original_environment;
  std::atomic<int> registries{0};
};

ProcessState& state() {
  static ProcessState instance;
  return instance;
}

// Stripped from the saved environment before an isolated run appends its own values. Left in, the
// older entry would come first, and getenv commonly returns the first match.
const std::vector<std::string> private_variables{"GST_PLUGIN_SYSTEM_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                                                 "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_REGISTRY",
                                                 "GST_REGISTRY_1_0", "ORV_FAKE_HARDWARE"};

bool is_private(const std::string& entry) {
  for (const std::string& name : private_variables) {
    // The "=" makes the match exact: GST_REGISTRY must not also remove GST_REGISTRY_FORK.
    if (entry.starts_with(name + "=")) return true;
  }
  return false;
}

}  // namespace

void prepare_process(const std::string& fake_hardware) {
  ProcessState& s = state();
  // Copied before any setenv below, so that a run that is not isolated gets the environment the
  // test process started with.
  for (char** entry = environ; *entry != nullptr; ++entry) s.original_environment.emplace_back(*entry);
  s.scratch = std::make_unique<TempDir>();
  s.plugin_dir = s.scratch->path() + "/system-plugins";
  fs::create_directory(s.plugin_dir);
  // Must come before the setenv calls, because the forked child inherits the environment and has
  // to search the machine's own plugin paths.
  for (const std::string& file : real_plugin_files()) {
    const fs::path link = fs::path{s.plugin_dir} / fs::path{file}.filename();
    // One plugin can provide several of the needed elements and is then listed more than once.
    // Creating the same link again would throw.
    if (!fs::exists(link)) fs::create_symlink(file, link);
  }
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", s.plugin_dir.c_str(), 1);
  setenv("GST_PLUGIN_PATH_1_0", ORV_FAKE_PLUGIN_DIR, 1);
  unsetenv("GST_PLUGIN_PATH");
  setenv("GST_REGISTRY_1_0", (s.scratch->path() + "/in-process.bin").c_str(), 1);
  setenv("ORV_FAKE_HARDWARE", fake_hardware.c_str(), 1);
}

// Without isolation the fake_hardware argument has no effect. Throws if a pipe or the process
// cannot be created.
ProgramRun run_probe(const std::vector<std::string>& arguments, bool isolated, const std::string& fake_hardware) {
  ProcessState& s = state();
  std::vector<std::string> environment;
  for (const std::string& entry : s.original_environment) {
    if (!isolated || !is_private(entry)) environment.push_back(entry);
  }
  if (isolated) {
    const int number = ++s.registries;
    environment.push_back("GST_PLUGIN_SYSTEM_PATH_1_0=" + s.plugin_dir);
    environment.push_back(std::string{"GST_PLUGIN_PATH_1_0="} + ORV_FAKE_PLUGIN_DIR);
    environment.push_back("GST_REGISTRY_1_0=" + s.scratch->path() + "/run-" + std::to_string(number) + ".bin");
    environment.push_back("ORV_FAKE_HARDWARE=" + fake_hardware);
  }
  std::vector<std::string> argv_text{ORV_PROBE_PROGRAM};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv and envp point into the strings of argv_text and environment, so neither vector may
  // change before the spawn.
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  Pipe out;
  Pipe err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  // The child has its own copies now. Had the parent kept its write ends, the streams would never
  // reach end of file and each run would last until the limit.
  out.write.reset();
  err.write.reset();

  // Every run is bounded: a probe that hangs fails its test here instead of
  // holding it until the ctest timeout.
  const auto deadline = std::chrono::steady_clock::now() + run_limit;
  ProgramRun run;
  // Both streams are drained together. Reading one to its end first could block for good if the
  // child filled the other pipe.
  std::array<pollfd, 2> fds{pollfd{out.read.get(), POLLIN, 0}, pollfd{err.read.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  int open_streams = 2;
  bool overran = false;
  while (open_streams > 0) {
    // Recomputed on each pass, so neither output nor an interrupted poll extends the limit. Less
    // than a whole millisecond rounds down to 0 and counts as overrun.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      overran = true;
      break;
    }
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: a closed stream may report only a hang-up, and
      // read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::array<char, 4096> chunk{};
      const ssize_t got = ::read(fds[i].fd, chunk.data(), chunk.size());
      if (got > 0) {
        sinks[i]->append(chunk.data(), static_cast<size_t>(got));
      } else {
        // poll skips negative descriptors, so the finished stream drops out while the other goes
        // on. The Pipe still owns and closes the real descriptor.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Killed before the wait below, which would otherwise block on the hung child.
  if (overran) ::kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // An overrun reports -1 even if the child managed to exit by itself just before the kill. Death
  // by a signal gives -1 too.
  run.status = !overran && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (overran) run.err += "\n[test] orv-codec-probe still running after " + std::to_string(run_limit.count()) + " s; killed";
  return run;
}

}  // namespace orv::video::testing
