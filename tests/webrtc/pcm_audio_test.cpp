// The PCM audio device against a recording audio transport: identities per
// role, the start rules, host pushes and the Player's playout thread.
#include "media/pcm_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"

namespace orv::test {
namespace {

using orv::internet::webrtc::PcmAudio;
using namespace std::chrono_literals;

// The block the transport serves on its n-th pull (n from 0).
std::int16_t served_sample(std::int64_t pull, std::size_t i) {
  // For a fixed index the value repeats only after 65536 pulls, because 131 is odd, so a block
  // from the wrong pull differs at every sample. Pull 0 starts with 0x5a5a, and pull 1 with 131 ^
  // 0x5a5a, which is 0x5ad9.
  return static_cast<std::int16_t>((pull * 131 + static_cast<std::int64_t>(i) * 7) ^ 0x5a5a);
}
constexpr std::int64_t first_elapsed_ms = 1000;  // elapsed time of pull 0; +10 per pull

// Bounded poll; true as soon as the condition holds.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once, and once more after the
  // last sleep even if that sleep passed the limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Threads of this process named "orv-playout".
int playout_threads() {
  int count = 0;
  // Linux lists one directory per thread here, with the thread's name in "comm". A thread that
  // exits between the listing and the read makes getline fail and is simply not counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "orv-playout") ++count;
  }
  return count;
}

// The number of playout threads reaches n and stays there. A new thread takes
// its name only once running, and a joined one may linger in /proc briefly.
bool playout_threads_settle_at(int n) {
  if (!eventually([n] { return playout_threads() == n; }, 1000ms)) return false;
  // The second look catches a count that only passed through n, such as an extra thread that had
  // not yet taken its name at the first look.
  std::this_thread::sleep_for(30ms);
  return playout_threads() == n;
}

// The library's audio transport, recorded: what the device delivers as
// captured audio, and the pulls it makes, each served with served_sample().
class TransportRecorder : public ::webrtc::AudioTransport {
 public:
  // One call of the device, with its arguments kept as given. The samples are copied, frames *
  // channels of them, so a test can compare them after the call has returned.
  struct Recorded {
    std::vector<std::int16_t> samples;
    size_t frames, bytes_per_frame, channels;
    uint32_t rate, delay_ms;
    int32_t drift;
    uint32_t mic_level;
    bool key_pressed;
    int64_t capture_ns;
  };
  struct Pull {
    size_t frames, bytes_per_frame, channels;
    uint32_t rate;
  };

  // The overload without a capture time. A device that falls back to it fails the running test and
  // also sees its block refused.
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    ADD_FAILURE() << "the device must give the capture time";
    return -1;
  }
  int32_t RecordedDataIsAvailable(const void* samples, size_t frames, size_t bytes_per_frame, size_t channels,
                                  uint32_t rate, uint32_t delay_ms, int32_t drift, uint32_t mic_level, bool key_pressed,
                                  uint32_t& new_mic_level, int64_t capture_ns) override {
    std::lock_guard lock(mutex_);
    const auto* pcm = static_cast<const std::int16_t*>(samples);
    // The block is stored before the configured result is returned, so a block refused through
    // set_record_result() still shows up in recorded().
    recorded_.push_back({std::vector<std::int16_t>(pcm, pcm + frames * channels), frames, bytes_per_frame, channels,
                         rate, delay_ms, drift, mic_level, key_pressed, capture_ns});
    new_mic_level = 0;
    return record_result_;
  }
  int32_t NeedMorePlayData(size_t frames, size_t bytes_per_frame, size_t channels, uint32_t rate, void* samples,
                           size_t& samples_out, int64_t* elapsed_ms, int64_t* ntp_ms) override {
    std::lock_guard lock(mutex_);
    // The number is taken before this pull is stored, so the first pull is 0. Samples and elapsed
    // time both derive from it, which lets expect_served() trace a delivery back to its pull.
    const auto pull = static_cast<std::int64_t>(pulls_.size());
    pulls_.push_back({frames, bytes_per_frame, channels, rate});
    auto* pcm = static_cast<std::int16_t*>(samples);
    for (std::size_t i = 0; i < frames * channels; ++i) pcm[i] = served_sample(pull, i);
    // A full answer counts the samples of both channels: 480 frames give 960. The short answer
    // reports 480 although the whole buffer was filled, so only the count can tell the device to
    // withhold the block.
    samples_out = short_answer_ ? frames : frames * channels;
    *elapsed_ms = first_elapsed_ms + 10 * pull;
    *ntp_ms = 0;
    // A pull that reports failure has already been counted, filled and stamped. The numbering
    // moves on regardless, and withheld blocks appear as gaps in the delivered pull numbers.
    return pull_result_;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

  // Returns a copy made under the lock, so a test can walk through it while the device goes on
  // calling the transport.
  std::vector<Recorded> recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  std::vector<Pull> pulls() const {
    std::lock_guard lock(mutex_);
    return pulls_;
  }
  std::size_t pull_count() const {
    std::lock_guard lock(mutex_);
    return pulls_.size();
  }
  void set_record_result(int32_t result) {
    std::lock_guard lock(mutex_);
    record_result_ = result;
  }
  void set_pull_result(int32_t result) {
    std::lock_guard lock(mutex_);
    pull_result_ = result;
  }
  void set_short_answer(bool short_answer) {
    std::lock_guard lock(mutex_);
    short_answer_ = short_answer;
  }

 private:
  // Mutable because the const getters lock it too. It covers the settings as well as the records,
  // since tests change the settings while the playout thread is pulling.
  mutable std::mutex mutex_;
  std::vector<Recorded> recorded_;  // guarded by mutex_
  std::vector<Pull> pulls_;         // guarded by mutex_
  int32_t record_result_ = 0;       // guarded by mutex_
  int32_t pull_result_ = 0;         // guarded by mutex_
  bool short_answer_ = false;       // guarded by mutex_
};

// The peer's side of a device: its permission, deliveries and failures.
struct PeerSide {
  struct Delivery {
    std::vector<std::int16_t> pcm;
    std::int64_t elapsed_ms;
  };

  // Atomic because the tests flip it while the device may be asking for permission from its
  // playout thread.
  std::atomic<bool> permitted{true};
  std::atomic<int> failures{0};
  // Not guarded by the mutex, so set it before StartPlayout() creates the thread that reads it.
  std::function<void(const std::int16_t*, std::int64_t)> on_deliver;  // extra work on the playout thread
  mutable std::mutex mutex;
  std::vector<Delivery> deliveries;  // guarded by mutex

  std::size_t delivery_count() const {
    std::lock_guard lock(mutex);
    return deliveries.size();
  }

  // The callbacks capture this object by address, so it must stay in place and outlive the device.
  // An empty failure handler is replaced by one that counts in failures, while an empty delay is
  // passed on as it is.
  rtc::scoped_refptr<PcmAudio> make(bool host, std::function<unsigned()> delay = {},
                                    std::function<void()> failure = {}) {
    if (!failure) failure = [this] { ++failures; };
    return rtc::make_ref_counted<PcmAudio>(
        host, [this] { return permitted.load(); },
        [this](const std::int16_t* pcm, std::int64_t elapsed_ms) {
          {
            // The delivery is stored and the lock released before on_deliver runs. A hook that
            // throws therefore still leaves its delivery counted, and a slow one does not block
            // delivery_count().
            std::lock_guard lock(mutex);
            deliveries.push_back({std::vector<std::int16_t>(pcm, pcm + PcmAudio::block_samples), elapsed_ms});
          }
          if (on_deliver) on_deliver(pcm, elapsed_ms);
        },
        std::move(failure), std::move(delay));
  }
};

// One full block: 480 stereo frames, hence 960 samples, rising by 3 from the seed. block(11)
// starts 11, 14, 17 and ends at 2888, so a shifted or truncated copy does not compare equal.
std::vector<std::int16_t> block(std::int16_t seed) {
  std::vector<std::int16_t> pcm(960);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>(seed + 3 * i);
  return pcm;
}

// A Host device that is recording into a recorder.
struct Recording {
  // The order of the members matters: the device is declared last and so released first, while the
  // peer its callbacks point into and the transport registered with it still exist.
  PeerSide peer;
  TransportRecorder transport;
  rtc::scoped_refptr<PcmAudio> device = peer.make(true);
  Recording() {
    // The steps follow the order the device insists on: StartRecording() is refused until both
    // Init() and InitRecording() have succeeded, as StartRulesPerRole checks.
    EXPECT_EQ(device->RegisterAudioCallback(&transport), 0);
    EXPECT_EQ(device->Init(), 0);
    EXPECT_EQ(device->InitRecording(), 0);
    EXPECT_EQ(device->StartRecording(), 0);
  }
};

// A Player device that is playing from a recorder.
struct Playing {
  PeerSide peer;
  TransportRecorder transport;
  rtc::scoped_refptr<PcmAudio> device;
  // Stops short of StartPlayout(), so that a test can install on_deliver, or check that no thread
  // exists yet, before playout begins.
  explicit Playing(std::function<void()> failure = {}) : device(peer.make(false, {}, std::move(failure))) {
    EXPECT_EQ(device->RegisterAudioCallback(&transport), 0);
    EXPECT_EQ(device->Init(), 0);
    EXPECT_EQ(device->InitPlayout(), 0);
  }
  // Ends the playout thread before the members it uses are destroyed, also when a failed ASSERT
  // leaves the test early. After a test's own stop this is a repeated call.
  ~Playing() { device->StopPlayout(); }
};

// Checks that each delivery is exactly one block the transport served.
void expect_served(const std::vector<PeerSide::Delivery>& deliveries, std::size_t pulls) {
  // Starting at -1 admits pull 0. Pull numbers must then rise strictly but may skip, so a withheld
  // block is allowed and a repeated or reordered one is not.
  std::int64_t previous = -1;
  for (const auto& delivery : deliveries) {
    // Reverses the transport's stamp: 1020 gives pull 2. The division drops a remainder, so the
    // next line converts back: 1025 also gives 2, but 1020 is not 1025 and the check fails.
    const std::int64_t pull = (delivery.elapsed_ms - first_elapsed_ms) / 10;
    ASSERT_EQ(delivery.elapsed_ms, first_elapsed_ms + 10 * pull);
    ASSERT_GT(pull, previous);
    ASSERT_LT(pull, static_cast<std::int64_t>(pulls));
    ASSERT_EQ(delivery.pcm.size(), 960u);
    for (std::size_t i = 0; i < delivery.pcm.size(); ++i) ASSERT_EQ(delivery.pcm[i], served_sample(pull, i)) << i;
    previous = pull;
  }
}

// Runs the same checks for both roles. The Host has one recording device and no playout device,
// the Player the reverse, and calls that select or initialise the direction a role lacks must
// return -1.
TEST(PcmAudio, DevicesPerRole) {
  struct Case {
    bool host;
    int16_t playout_devices, recording_devices;
    const char* name;
    const char* id;
  };
  for (const Case& c : {Case{true, 0, 1, "ORV loopback PCM", "orv-loopback-pcm"},
                        Case{false, 1, 0, "ORV output PCM", "orv-output-pcm"}}) {
    SCOPED_TRACE(c.host ? "Host" : "Player");
    PeerSide peer;
    auto device = peer.make(c.host);
    EXPECT_EQ(device->PlayoutDevices(), c.playout_devices);
    EXPECT_EQ(device->RecordingDevices(), c.recording_devices);

    char name[::webrtc::kAdmMaxDeviceNameSize];
    char guid[::webrtc::kAdmMaxGuidSize];
    // Filled without a terminator, so the string comparisons below pass only if the device wrote
    // the whole name and its closing null.
    std::memset(name, 'x', sizeof name);
    std::memset(guid, 'x', sizeof guid);
    // Both functions share a signature, so member pointers let one set of checks cover the
    // direction the role has and the one it lacks.
    auto own_name = c.host ? &PcmAudio::RecordingDeviceName : &PcmAudio::PlayoutDeviceName;
    auto other_name = c.host ? &PcmAudio::PlayoutDeviceName : &PcmAudio::RecordingDeviceName;
    ASSERT_EQ(((*device).*own_name)(0, name, guid), 0);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(guid, c.id);
    EXPECT_EQ(((*device).*own_name)(1, name, guid), -1);
    EXPECT_EQ(((*device).*other_name)(0, name, guid), -1);

    EXPECT_EQ(device->SetRecordingDevice(0), c.host ? 0 : -1);
    EXPECT_EQ(device->SetPlayoutDevice(0), c.host ? -1 : 0);
    EXPECT_EQ(device->SetRecordingDevice(1), -1);
    EXPECT_EQ(device->SetPlayoutDevice(1), -1);
    EXPECT_EQ(device->InitMicrophone(), c.host ? 0 : -1);
    EXPECT_EQ(device->InitSpeaker(), c.host ? -1 : 0);

    // Preset to the opposite of the expected answer, so a call that returns 0 without writing the
    // flag is caught. The playout check below does the same.
    bool available = !c.host;
    EXPECT_EQ(device->RecordingIsAvailable(&available), 0);
    EXPECT_EQ(available, c.host);
    available = c.host;
    EXPECT_EQ(device->PlayoutIsAvailable(&available), 0);
    EXPECT_EQ(available, !c.host);

    // Stereo is the only format: turning it on works for the role's own direction, and turning it
    // off is refused for both roles, even where the direction exists.
    EXPECT_EQ(device->SetStereoRecording(true), c.host ? 0 : -1);
    EXPECT_EQ(device->SetStereoPlayout(true), c.host ? -1 : 0);
    EXPECT_EQ(device->SetStereoRecording(false), -1);
    EXPECT_EQ(device->SetStereoPlayout(false), -1);

    ::webrtc::AudioDeviceModule::AudioLayer layer = ::webrtc::AudioDeviceModule::kPlatformDefaultAudio;
    EXPECT_EQ(device->ActiveAudioLayer(&layer), 0);
    EXPECT_EQ(layer, ::webrtc::AudioDeviceModule::kDummyAudio);

    // There is no volume to set or read, but the speaker mute is kept in both roles, starts off
    // and reads back what was set.
    uint32_t volume = 0;
    EXPECT_EQ(device->SetSpeakerVolume(10), -1);
    EXPECT_EQ(device->SpeakerVolume(&volume), -1);
    bool muted = true;
    EXPECT_EQ(device->SpeakerMute(&muted), 0);
    EXPECT_FALSE(muted);
    EXPECT_EQ(device->SetSpeakerMute(true), 0);
    EXPECT_EQ(device->SpeakerMute(&muted), 0);
    EXPECT_TRUE(muted);

    // The device has no built-in audio processing: a request to enable it is refused, while a
    // request to disable it asks for what already holds and succeeds.
    EXPECT_EQ(device->EnableBuiltInAEC(true), -1);
    EXPECT_EQ(device->EnableBuiltInAGC(true), -1);
    EXPECT_EQ(device->EnableBuiltInNS(true), -1);
    EXPECT_EQ(device->EnableBuiltInAEC(false), 0);
    EXPECT_EQ(device->EnableBuiltInAGC(false), 0);
    EXPECT_EQ(device->EnableBuiltInNS(false), 0);
  }
}

// Walks each role through its starts in the wrong order first. A refused start must leave the
// device idle, and Terminate() must undo both the running state and the initialisation.
TEST(PcmAudio, StartRulesPerRole) {
  {
    SCOPED_TRACE("Host");
    PeerSide peer;
    auto device = peer.make(true);
    EXPECT_EQ(device->StartRecording(), -1);  // neither initialised
    EXPECT_EQ(device->Init(), 0);
    EXPECT_EQ(device->StartRecording(), -1);  // recording not initialised
    EXPECT_EQ(device->InitPlayout(), -1);
    EXPECT_FALSE(device->PlayoutIsInitialized());
    EXPECT_EQ(device->StartPlayout(), -1);
    EXPECT_FALSE(device->Playing());
    EXPECT_EQ(device->InitRecording(), 0);
    // Permission is asked at the start itself, after initialisation has succeeded. The refusal
    // does not undo InitRecording(), so the same call succeeds once permission is back.
    peer.permitted = false;
    EXPECT_EQ(device->StartRecording(), -1);
    EXPECT_FALSE(device->Recording());
    peer.permitted = true;
    EXPECT_EQ(device->StartRecording(), 0);
    EXPECT_TRUE(device->Recording());
    EXPECT_EQ(device->Terminate(), 0);
    EXPECT_FALSE(device->Recording());
    EXPECT_FALSE(device->Initialized());
  }
  {
    SCOPED_TRACE("Player");
    PeerSide peer;
    auto device = peer.make(false);
    EXPECT_EQ(device->RecordingDevices(), 0);
    EXPECT_EQ(device->Init(), 0);
    EXPECT_EQ(device->InitRecording(), -1);
    EXPECT_EQ(device->StartRecording(), -1);
    EXPECT_FALSE(device->Recording());
    EXPECT_EQ(device->StartPlayout(), -1);  // playout not initialised
    EXPECT_EQ(device->InitPlayout(), 0);
    peer.permitted = false;
    EXPECT_EQ(device->StartPlayout(), -1);
    EXPECT_FALSE(device->Playing());
    peer.permitted = true;
    EXPECT_EQ(device->StartPlayout(), 0);
    EXPECT_EQ(device->StartPlayout(), 0);  // already playing: still one thread
    EXPECT_TRUE(device->Playing());
    EXPECT_TRUE(playout_threads_settle_at(1));
    // Called without StopPlayout() first: Terminate() has to end the playout thread by itself,
    // which the count of 0 below confirms.
    EXPECT_EQ(device->Terminate(), 0);
    EXPECT_FALSE(device->Playing());
    EXPECT_FALSE(device->Initialized());
    EXPECT_TRUE(playout_threads_settle_at(0));
  }
}

TEST(PcmAudio, PushDeliversExactlyOneBlock) {
  Recording host;
  const auto pcm = block(11);
  // push() returns 1 when the block was taken, 0 when the device itself refuses it, and -1 when
  // the transport does, as the last check of this test shows.
  ASSERT_EQ(host.device->push(pcm.data(), 480, 1234567), 1);
  const auto recorded = host.transport.recorded();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  EXPECT_EQ(r.samples, pcm);
  EXPECT_EQ(r.frames, 480u);
  // A frame holds one 16-bit sample for each of the two channels, so 2 * 2 bytes.
  EXPECT_EQ(r.bytes_per_frame, 4u);
  EXPECT_EQ(r.channels, 2u);
  EXPECT_EQ(r.rate, 48000u);
  EXPECT_EQ(r.delay_ms, 0u);
  EXPECT_EQ(r.drift, 0);
  // The capture time goes in as microseconds and comes out as nanoseconds: 1234567 * 1000 =
  // 1234567000.
  EXPECT_EQ(r.mic_level, 0u);
  EXPECT_FALSE(r.key_pressed);
  EXPECT_EQ(r.capture_ns, 1234567000);

  // The library refusing the block.
  host.transport.set_record_result(-1);
  EXPECT_EQ(host.device->push(pcm.data(), 480, 1234577), -1);
}

TEST(PcmAudio, PushRefusesMalformedBlocks) {
  Recording host;
  const auto pcm = block(5);
  struct Case {
    const char* what;
    const std::int16_t* pcm;
    unsigned frames;
    std::int64_t capture_time_us;
    int expected;
  };
  // The last two times straddle the 64-bit limit. The largest signed value is 9223372036854775807,
  // so 9223372036854775 microseconds still fits after multiplying by 1000 and one more would
  // overflow. The accepted case stays last because the test reads its time from recorded.back().
  const Case cases[] = {
      {"479 frames", pcm.data(), 479, 1000, 0},
      {"481 frames", pcm.data(), 481, 1000, 0},
      {"0 frames", pcm.data(), 0, 1000, 0},
      {"null samples", nullptr, 480, 1000, 0},
      {"time 0", pcm.data(), 480, 0, 0},
      {"negative time", pcm.data(), 480, -10, 0},
      {"time past the nanosecond range", pcm.data(), 480, 9223372036854776, 0},
      {"latest time", pcm.data(), 480, 9223372036854775, 1},
  };
  std::size_t accepted = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(host.device->push(c.pcm, c.frames, c.capture_time_us), c.expected) << c.what;
    if (c.expected == 1) ++accepted;
  }
  const auto recorded = host.transport.recorded();
  // A refused block must not reach the transport at all, so only the blocks that returned 1 are
  // there.
  ASSERT_EQ(recorded.size(), accepted);
  EXPECT_EQ(recorded.back().capture_ns, 9223372036854775000);
}

TEST(PcmAudio, PushIsRefusedUnlessCapturing) {
  struct Case {
    const char* what;
    std::function<void(Recording&)> apply;
  };
  const Case cases[] = {
      {"recording stopped", [](Recording& r) { r.device->StopRecording(); }},
      {"microphone muted", [](Recording& r) { r.device->SetMicrophoneMute(true); }},
      {"permission refused", [](Recording& r) { r.peer.permitted = false; }},
      {"no transport", [](Recording& r) { r.device->RegisterAudioCallback(nullptr); }},
  };
  const auto pcm = block(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device for each case, since the change made by the previous one would otherwise still
    // be in force.
    Recording host;
    ASSERT_EQ(host.device->push(pcm.data(), 480, 100), 1);  // capturing before the change
    c.apply(host);
    EXPECT_EQ(host.device->push(pcm.data(), 480, 110), 0);
    // The one block is that of the first push; the refused push left no trace in the transport.
    EXPECT_EQ(host.transport.recorded().size(), 1u);
  }

  // The Player has no recording device at all.
  PeerSide peer;
  TransportRecorder transport;
  auto player = peer.make(false);
  player->RegisterAudioCallback(&transport);
  player->Init();
  // The result is not checked here: StartRulesPerRole already shows that a Player refuses it. What
  // matters is that push() still returns 0 after the attempt.
  player->StartRecording();
  EXPECT_EQ(player->push(pcm.data(), 480, 100), 0);
  EXPECT_TRUE(transport.recorded().empty());
}

TEST(PcmAudio, PlayoutDeliversServedBlocksEvery10ms) {
  Playing player;
  EXPECT_EQ(playout_threads(), 0);
  // Taken before the start and compared after the stop, so the window covers at least the time the
  // thread ran, and the upper bound below holds on a slow machine too.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(player.device->StartPlayout(), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(player.device->StopPlayout(), 0);
  const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start).count();

  const auto pulls = player.transport.pulls();
  std::vector<PeerSide::Delivery> deliveries;
  {
    std::lock_guard lock(player.peer.mutex);
    deliveries = player.peer.deliveries;
  }
  // One block per 10 ms: neither a busy loop nor a stalled one.
  EXPECT_GE(deliveries.size(), 30u);
  // A window of 500 ms allows 500 / 10 + 3 = 53 deliveries. The lower bound of 30 leaves room for
  // late wake-ups.
  EXPECT_LE(deliveries.size(), static_cast<std::size_t>(window_ms / 10 + 3)) << window_ms << " ms";
  // The sizes are unsigned, so more deliveries than pulls would wrap to a huge number and fail
  // here as well.
  EXPECT_LE(pulls.size() - deliveries.size(), 1u);  // a pull may race the stop
  for (const auto& pull : pulls) {
    ASSERT_EQ(pull.frames, 480u);
    ASSERT_EQ(pull.bytes_per_frame, 4u);
    ASSERT_EQ(pull.channels, 2u);
    ASSERT_EQ(pull.rate, 48000u);
  }
  expect_served(deliveries, pulls.size());

  // Stopped means joined: no thread left and no further pulls.
  EXPECT_TRUE(playout_threads_settle_at(0));
  // Long enough for about five more pulls if the loop were still running.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(player.transport.pull_count(), pulls.size());
}

// Each case switches on one reason to withhold audio, checks that pulls go on while deliveries
// stand still, then switches it off and expects deliveries to resume.
TEST(PcmAudio, PlayoutWithholdsBlocksWhilePullsContinue) {
  struct Case {
    const char* what;
    std::function<void(Playing&, bool)> set;
  };
  const Case cases[] = {
      {"speaker muted", [](Playing& p, bool on) { p.device->SetSpeakerMute(on); }},
      {"permission refused", [](Playing& p, bool on) { p.peer.permitted = !on; }},
      {"short answer", [](Playing& p, bool on) { p.transport.set_short_answer(on); }},
      {"failed pull", [](Playing& p, bool on) { p.transport.set_pull_result(on ? -1 : 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Playing player;
    ASSERT_EQ(player.device->StartPlayout(), 0);
    ASSERT_TRUE(eventually([&] { return player.peer.delivery_count() >= 3; }));
    c.set(player, true);
    // Let a delivery already past its checks land.
    const auto settle = player.transport.pull_count() + 2;
    ASSERT_TRUE(eventually([&] { return player.transport.pull_count() >= settle; }));
    const auto withheld_from = player.peer.delivery_count();
    const auto pulls = player.transport.pull_count();
    // Twenty pulls are roughly 200 ms of playout, long enough for a block that slips through to be
    // counted.
    ASSERT_TRUE(eventually([&] { return player.transport.pull_count() >= pulls + 20; }));
    EXPECT_EQ(player.peer.delivery_count(), withheld_from);
    c.set(player, false);
    EXPECT_TRUE(eventually([&] { return player.peer.delivery_count() >= withheld_from + 3; }));
    ASSERT_EQ(player.device->StopPlayout(), 0);
    std::lock_guard lock(player.peer.mutex);
    // The withheld pulls leave a gap in the numbers, which expect_served() accepts. The pull count
    // bounds them from above.
    expect_served(player.peer.deliveries, player.transport.pull_count());
  }
}

TEST(PcmAudio, PlayoutDelayIsLimited) {
  struct Case {
    unsigned answer;
    uint16_t reported;
  };
  for (const Case& c : {Case{900, 500}, Case{0xFFFFFFFFu, 500}, Case{120, 120}, Case{500, 500}, Case{65536 + 100, 100},
                        Case{0, 0}}) {
    PeerSide peer;
    auto player = peer.make(false, [&] { return c.answer; });
    // A value that no case expects, so a call that returns 0 without writing the delay is noticed.
    uint16_t delay = 12345;
    EXPECT_EQ(player->PlayoutDelay(&delay), 0) << c.answer;
    EXPECT_EQ(delay, c.reported) << c.answer;
    EXPECT_EQ(player->PlayoutDelay(nullptr), -1);
  }
  PeerSide peer;
  // A Player without a delay callback reports 0, and a Host reports 0 although its callback
  // answers 120.
  for (auto device : {peer.make(false), peer.make(true, [] { return 120u; })}) {
    uint16_t delay = 12345;
    EXPECT_EQ(device->PlayoutDelay(&delay), 0);
    EXPECT_EQ(delay, 0);
  }
}

// An exception from the delivery callback must be caught on the playout thread and passed to the
// failure handler. In the second case that handler throws as well, and neither may end the loop.
TEST(PcmAudio, ThrowingDeliveryReportsFailureAndLoopSurvives) {
  struct Case {
    const char* what;
    bool failure_throws;
  };
  for (const Case& c : {Case{"failure handled", false}, Case{"failure handler throws too", true}}) {
    SCOPED_TRACE(c.what);
    // Declared before the player, so it outlives the thread that increments it. The handler given
    // below replaces the peer's own, so the failures are counted here.
    std::atomic<int> failures{0};
    Playing player([&] {
      ++failures;
      if (c.failure_throws) throw std::runtime_error("cancel failed");
    });
    player.peer.on_deliver = [](const std::int16_t*, std::int64_t) { throw std::runtime_error("on_audio threw"); };
    ASSERT_EQ(player.device->StartPlayout(), 0);
    // Five failures mean that the loop carried on after at least four exceptions.
    ASSERT_TRUE(eventually([&] { return failures >= 5; }));
    EXPECT_TRUE(player.device->Playing());

    // Stopping from another thread lets the test put a time limit on the call.
    auto stopped = std::async(std::launch::async, [&] { return player.device->StopPlayout(); });
    ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    // Both counts are final once the stop has returned. They can match because PeerSide stores a
    // delivery before its hook throws.
    EXPECT_EQ(failures.load(), static_cast<int>(player.peer.delivery_count()));  // one per delivery
    EXPECT_TRUE(playout_threads_settle_at(0));
  }
}

TEST(PcmAudio, StopPlayoutWaitsForTheLoop) {
  Playing player;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  player.peer.on_deliver = [&](const std::int16_t*, std::int64_t) {
    // Only the first delivery sleeps and sets finished; any later one returns at once but would
    // still raise the delivery count.
    if (entered.exchange(true)) return;
    std::this_thread::sleep_for(100ms);
    finished = true;
  };
  ASSERT_EQ(player.device->StartPlayout(), 0);
  // Waits until the thread is inside the delivery, so that the stop really arrives while one is in
  // progress.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  auto stopped = std::async(std::launch::async, [&] { return player.device->StopPlayout(); });
  ASSERT_EQ(stopped.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_TRUE(finished);  // joined: the delivery in progress ended first
  // No second delivery may start once the stop has been requested, even though the first took the
  // time of ten blocks.
  EXPECT_EQ(player.peer.delivery_count(), 1u);
  EXPECT_TRUE(playout_threads_settle_at(0));
}

// A thread cannot join itself, so a stop from inside a delivery returns -1 without waiting. It
// still takes effect: Playing() turns false and the loop ends after the current delivery.
TEST(PcmAudio, StopFromThePlayoutThreadDoesNotJoin) {
  Playing player;
  std::atomic<bool> stop_once{true};
  // Neither 0 nor -1, the results these tests see from StopPlayout(), so a change away from 1
  // shows that the call inside the delivery has returned.
  std::atomic<int> result{1};
  player.peer.on_deliver = [&](const std::int16_t*, std::int64_t) {
    // The exchange lets only the first delivery stop the device, so the restarted playout below is
    // not stopped by its own hook.
    if (stop_once.exchange(false)) result = player.device->StopPlayout();
  };
  ASSERT_EQ(player.device->StartPlayout(), 0);
  ASSERT_TRUE(eventually([&] { return result != 1; }));
  EXPECT_EQ(result.load(), -1);
  EXPECT_FALSE(player.device->Playing());
  ASSERT_TRUE(playout_threads_settle_at(0));  // the loop ended by itself
  const auto deliveries = player.peer.delivery_count();
  EXPECT_EQ(deliveries, 1u);

  // It can be started again.
  ASSERT_EQ(player.device->StartPlayout(), 0);
  // Counted from the deliveries before the restart, so only blocks from the new run can satisfy
  // it.
  EXPECT_TRUE(eventually([&] { return player.peer.delivery_count() >= deliveries + 3; }));
  // Called from the test's thread this time, so it joins and returns 0 instead of -1.
  EXPECT_EQ(player.device->StopPlayout(), 0);
  EXPECT_TRUE(playout_threads_settle_at(0));
}

}  // namespace
}  // namespace orv::test
