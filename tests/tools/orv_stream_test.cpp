// orv-stream as a person runs it: a Host process and a Player process, each in
// its own network namespace made by the test and joined by a veth pair, meeting
// on the Host's TCP rendezvous. What the Player leaves behind is read back
// without the tool's help: the pixels of its PNG snapshot, decoded with
// libpng, must carry a readable frame number, and the samples of its WAV file
// the Host's tone at its two frequencies.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media_feeds.h"
#include "split_network.h"
#include "test_pictures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::test::SplitNetwork;

// A folder of the test's own, removed with it.
struct TemporaryFolder {
  fs::path path;
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "orv-stream-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// orv-stream started inside one side's namespace, its output kept in a file;
// killed and reaped if still running when destroyed.
class StreamProcess {
 public:
  StreamProcess(const SplitNetwork& network, bool host_side, std::vector<std::string> args, fs::path log) : log_(std::move(log)) {
    args.insert(args.begin(), ORV_STREAM_PROGRAM);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto log_text = log_.string();
    // The child takes the namespace of the thread that forks it.
    const auto start = [&] {
      pid_ = ::fork();
      if (pid_ != 0) return;
      const int out = ::open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    };
    host_side ? network.in_host(start) : network.in_player(start);
  }
  StreamProcess(const StreamProcess&) = delete;
  StreamProcess& operator=(const StreamProcess&) = delete;
  ~StreamProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status, waiting at most `limit`; nothing when it is still running.
  std::optional<int> finish(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (std::chrono::steady_clock::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(50ms);
      }
    }
    return status_;
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A PNG file's pixels as an I420 picture (BT.601 studio-range luma; the
// number stamp lives in luma only).
orv::test::PictureRef read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr) || image.width % 2 || image.height % 2) {
    png_image_free(&image);
    return {};
  }
  auto picture = orv::test::Picture::create(image.width, image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto* p = &rgb[3 * (static_cast<std::size_t>(y) * image.width + x)];
      picture->plane(0)[static_cast<std::size_t>(y) * picture->stride(0) + x] =
          static_cast<std::uint8_t>(16 + (65.481 * p[0] + 128.553 * p[1] + 24.966 * p[2]) / 255 + 0.5);
    }
  }
  return picture;
}

// The samples of a 16-bit stereo 48 kHz PCM WAV file; nothing when it is not one.
std::optional<std::vector<std::int16_t>> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(bytes[at])) | std::uint32_t(std::uint8_t(bytes[at + 1])) << 8; };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF" || std::string(bytes.data() + 8, 4) != "WAVE" ||
      std::string(bytes.data() + 12, 4) != "fmt " || u16(20) != 1 || u16(22) != 2 || u32(24) != 48000 ||
      u16(34) != 16 || std::string(bytes.data() + 36, 4) != "data" || u32(40) > bytes.size() - 44) {
    return std::nullopt;
  }
  std::vector<std::int16_t> samples(u32(40) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

constexpr std::uint32_t fps = 30;
constexpr std::uint32_t host_seconds = 4;

TEST(OrvStream, PlayerDecodesTheHostsPicturesAndPlaysItsTone) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string rendezvous = std::string(SplitNetwork::host_address) + ":47811";
  const auto wav = folder.path / "played.wav";

  StreamProcess host(network, true,
           {"host", "--listen", rendezvous, "--size", "640x360", "--fps", std::to_string(fps), "--bitrate", "3",
            "--tone", "1000,500", "--seconds", std::to_string(host_seconds), "--wait", "20"},
           folder.path / "host.log");
  StreamProcess player(network, false,
             {"player", "--connect", rendezvous, "--snapshots", folder.path.string(), "--every", "1", "--wav",
              wav.string(), "--seconds", "30", "--wait", "20"},
             folder.path / "player.log");
  const auto player_status = player.finish(60s);
  const auto host_status = host.finish(10s);
  SCOPED_TRACE("host:\n" + host.output() + "\nplayer:\n" + player.output());
  ASSERT_TRUE(player_status.has_value()) << "the Player did not end within 60 s";
  ASSERT_TRUE(host_status.has_value()) << "the Host did not end after the Player";
  EXPECT_EQ(*host_status, 0);
  EXPECT_EQ(*player_status, 0);

  // Every snapshot carries the number its picture was drawn with; the stream
  // ran for seconds, so the last is well past the first second and no later
  // than the Host could have drawn.
  std::uint32_t highest = 0;
  int snapshots = 0;
  for (const auto& entry : fs::directory_iterator(folder.path)) {
    if (entry.path().extension() != ".png") continue;
    ++snapshots;
    const auto picture = read_png(entry.path());
    ASSERT_TRUE(picture) << entry.path() << " is not a readable PNG picture";
    EXPECT_EQ(picture->width(), 640u);
    EXPECT_EQ(picture->height(), 360u);
    const auto number = orv::test::read_number(*picture);
    ASSERT_TRUE(number.has_value()) << entry.path() << " carries no readable frame number";
    EXPECT_EQ(entry.path().filename().string(), "snapshot-" + std::to_string(*number) + ".png");
    highest = std::max(highest, *number);
  }
  EXPECT_GE(snapshots, 2);
  EXPECT_GE(highest, 2 * fps);
  EXPECT_LE(highest, (host_seconds + 2) * fps);

  // The last second of played sound is the tone: 1 kHz left, 500 Hz right.
  const auto sound = read_wav(wav);
  ASSERT_TRUE(sound.has_value()) << wav << " is not a 16-bit stereo 48 kHz WAV file";
  ASSERT_GE(sound->size() / 2, 2 * 48000u) << "less than two seconds of sound were played";
  const std::span<const std::int16_t> last(sound->data() + sound->size() - 2 * 48000, 2 * 48000);
  EXPECT_NEAR(orv::test::crossings_per_second(last, 0) / 2, 1000, 50);
  EXPECT_NEAR(orv::test::crossings_per_second(last, 1) / 2, 500, 25);
}

// Each side waits a bounded time for the other and then fails, leaving no
// snapshot behind.
TEST(OrvStream, ASideAloneFailsWithinItsWait) {
  SplitNetwork network;
  ASSERT_TRUE(network.ready()) << "cannot make the two network namespaces: " << network.problem();
  const std::string rendezvous = std::string(SplitNetwork::host_address) + ":47812";
  struct Case {
    const char* name;
    bool host_side;
    std::vector<std::string> args;
  };
  TemporaryFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::vector<Case> cases = {
      {"host without a Player", true, {"host", "--listen", rendezvous, "--wait", "2"}},
      {"player without a Host", false,
       {"player", "--connect", rendezvous, "--wait", "2", "--snapshots", folder.path.string(), "--wav",
        (folder.path / "played.wav").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    StreamProcess run(network, c.host_side, c.args, folder.path / "alone.log");
    const auto status = run.finish(15s);
    ASSERT_TRUE(status.has_value()) << "still running after 15 s";
    EXPECT_EQ(*status, 1) << run.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_NE(run.output().find("FAILED"), std::string::npos) << run.output();
  }
  for (const auto& entry : fs::directory_iterator(folder.path)) EXPECT_NE(entry.path().extension(), ".png");
}

}  // namespace
