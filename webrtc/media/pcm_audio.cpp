/*
 * Moves 10 ms PCM blocks between the library's audio transport and the application, in one
 * direction per device. A host device forwards each accepted block on the caller's thread; a
 * player device runs a paced thread that pulls a block and delivers it. The library must call
 * Init, then the init and start operation of the matching direction, before audio flows; the
 * operations of the other direction fail or report no device. Mute and permission are tested again
 * for each block, so a change takes effect without a restart.
 */
#include "pcm_audio.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace orv::internet::webrtc {
namespace {

constexpr char host_name[] = "ORV loopback PCM";
constexpr char host_id[] = "orv-loopback-pcm";
constexpr char player_name[] = "ORV output PCM";
constexpr char player_id[] = "orv-output-pcm";
// sizeof counts the terminating NUL, so the copies in device_name fit the library's fixed arrays.
static_assert(sizeof(host_name) <= ::webrtc::kAdmMaxDeviceNameSize && sizeof(host_id) <= ::webrtc::kAdmMaxGuidSize);
static_assert(sizeof(player_name) <= ::webrtc::kAdmMaxDeviceNameSize && sizeof(player_id) <= ::webrtc::kAdmMaxGuidSize);

constexpr auto block_period = std::chrono::milliseconds(10);

// The device whose playout loop runs on this thread, if any.
thread_local const PcmAudio* playout_device = nullptr;

// Copies the one device's name and id (both NUL-terminated) for index 0.
int32_t device_name(bool has_device, uint16_t index, const char* label, const char* id, char* name, char* guid) {
  // The name buffer is required, while a null guid only skips the id.
  if (!has_device || index != 0 || name == nullptr) return -1;
  std::memcpy(name, label, std::strlen(label) + 1);
  if (guid != nullptr) std::memcpy(guid, id, std::strlen(id) + 1);
  return 0;
}

int32_t answer(bool* out, bool value) {
  if (out == nullptr) return -1;
  *out = value;
  return 0;
}

}  // namespace

PcmAudio::PcmAudio(bool host, std::function<bool()> permission, Deliver deliver,
                   std::function<void()> on_delivery_failure, std::function<unsigned()> playout_delay)
    : host_(host),
      permission_(std::move(permission)),
      deliver_(std::move(deliver)),
      on_delivery_failure_(std::move(on_delivery_failure)),
      playout_delay_(std::move(playout_delay)) {}

PcmAudio::~PcmAudio() {
  if (on_playout_thread()) {
    // Released from inside the delivery, against the owner's contract: the
    // thread cannot join itself, so it is let go rather than terminating.
    stop_playing();
    std::lock_guard control(control_mutex_);
    if (playout_thread_.joinable()) playout_thread_.detach();
    return;
  }
  StopPlayout();
}

// Without a predicate the answer is no. An exception also counts as a refusal, so it cannot escape
// into the library or end the playout thread.
bool PcmAudio::allowed() const {
  if (!permission_) return false;
  try {
    return permission_();
  } catch (...) {
    return false;
  }
}

// The permission comes last, so the peer is asked only when the device's own flags already let
// audio through.
bool PcmAudio::capturing() const { return host_ && recording_ && !microphone_muted_ && allowed(); }

// The thread-local holds the device, not just a flag, so the playout thread of another PcmAudio
// does not count as this one's.
bool PcmAudio::on_playout_thread() const { return playout_device == this; }

void PcmAudio::stop_playing() {
  {
    // Without the lock, the flag could change between the sleeper's test and its wait; the
    // notification would be lost and the thread would sleep on to its deadline.
    std::lock_guard lock(sleep_mutex_);
    playing_ = false;
  }
  sleep_wake_.notify_all();
}

// Host's calling thread.
int PcmAudio::push(const std::int16_t* pcm, unsigned frames, std::int64_t capture_time_us) {
  // The upper time limit keeps the later conversion to nanoseconds in range: 9223372036854775 *
  // 1000 is 9223372036854775000, just under the int64 maximum, and one microsecond more would
  // overflow.
  if (!capturing() || capture_time_us < 1 || capture_time_us > max_capture_time_us || frames != block_frames ||
      pcm == nullptr) {
    return 0;
  }
  // The permission (which may ask the host) was tested just above, outside the
  // lock; under it only the device's own state is tested again.
  std::lock_guard lock(transport_mutex_);
  if (transport_ == nullptr || !recording_ || microphone_muted_) return 0;
  uint32_t new_mic_level = 0;
  // Called with the lock held, so RegisterAudioCallback cannot swap the transport during the call.
  const int32_t result = transport_->RecordedDataIsAvailable(
      pcm, block_frames, bytes_per_frame, channels, sample_rate, /*totalDelayMS=*/0, /*clockDrift=*/0,
      /*currentMicLevel=*/0, /*keyPressed=*/false, new_mic_level, capture_time_us * 1000);
  return result == 0 ? 1 : -1;
}

// Playout thread.
void PcmAudio::playout_loop() {
  ::pthread_setname_np(::pthread_self(), "orv-playout");
  playout_device = this;
  auto deadline = std::chrono::steady_clock::now();
  while (playing_) {
    // Clears the samples of the previous block, so that they cannot show through if the library
    // writes less than a full one.
    playout_block_.fill(0);
    int32_t result = -1;
    size_t samples = 0;
    int64_t elapsed_ms = 0;
    int64_t ntp_ms = 0;
    {
      // The lock covers the pull but not the delivery, so a slow deliver_ does not hold up
      // RegisterAudioCallback.
      std::lock_guard lock(transport_mutex_);
      if (transport_ != nullptr && playing_) {
        result = transport_->NeedMorePlayData(block_frames, bytes_per_frame, channels, sample_rate,
                                              playout_block_.data(), samples, &elapsed_ms, &ntp_ms);
      }
    }
    // The block is pulled before these tests, so the library's playout goes on at its usual pace
    // while the speaker is muted or permission is refused; the samples are just dropped. A short
    // block is dropped too, as deliver_ is promised a full one.
    if (result == 0 && samples == block_samples && !speaker_muted_ && playing_ && allowed() && deliver_) {
      try {
        deliver_(playout_block_.data(), elapsed_ms);
      } catch (...) {
        // The failure callback needs its own guard: an exception that left the thread function
        // would terminate the process.
        try {
          if (on_delivery_failure_) on_delivery_failure_();
        } catch (...) {
        }
      }
    }
    // From the previous deadline, so short stalls do not accumulate drift.
    deadline = std::max(deadline + block_period, std::chrono::steady_clock::now());
    // With the last deadline at 100 ms, work that ends at 103 sleeps until 110. Work that ends at
    // 125 moves the deadline to 125 and the loop goes on at once, without a burst of blocks to
    // catch up.
    std::unique_lock lock(sleep_mutex_);
    // The predicate ignores spurious wakeups and lets a stop cut the sleep short.
    sleep_wake_.wait_until(lock, deadline, [this] { return !playing_; });
  }
  playout_device = nullptr;
}

int32_t PcmAudio::ActiveAudioLayer(AudioLayer* audio_layer) const {
  if (audio_layer == nullptr) return -1;
  *audio_layer = kDummyAudio;
  return 0;
}

int32_t PcmAudio::RegisterAudioCallback(::webrtc::AudioTransport* transport) {
  // Waits for a transport call in progress, so once this returns the device no longer uses the
  // previous transport. A null transport makes push refuse and the playout loop skip its pull.
  std::lock_guard lock(transport_mutex_);
  transport_ = transport;
  return 0;
}

int32_t PcmAudio::Init() {
  initialized_ = true;
  return 0;
}

int32_t PcmAudio::Terminate() {
  StopPlayout();
  StopRecording();
  initialized_ = false;
  return 0;
}

bool PcmAudio::Initialized() const { return initialized_; }

int16_t PcmAudio::PlayoutDevices() { return host_ ? 0 : 1; }
int16_t PcmAudio::RecordingDevices() { return host_ ? 1 : 0; }

int32_t PcmAudio::PlayoutDeviceName(uint16_t index, char name[::webrtc::kAdmMaxDeviceNameSize],
                                    char guid[::webrtc::kAdmMaxGuidSize]) {
  return device_name(!host_, index, player_name, player_id, name, guid);
}

int32_t PcmAudio::RecordingDeviceName(uint16_t index, char name[::webrtc::kAdmMaxDeviceNameSize],
                                      char guid[::webrtc::kAdmMaxGuidSize]) {
  return device_name(host_, index, host_name, host_id, name, guid);
}

// Index 0 is the single device of the matching direction. The overloads that take a Windows device
// type have nothing to select and refuse.
int32_t PcmAudio::SetPlayoutDevice(uint16_t index) { return !host_ && index == 0 ? 0 : -1; }
int32_t PcmAudio::SetPlayoutDevice(WindowsDeviceType) { return -1; }
int32_t PcmAudio::SetRecordingDevice(uint16_t index) { return host_ && index == 0 ? 0 : -1; }
int32_t PcmAudio::SetRecordingDevice(WindowsDeviceType) { return -1; }

int32_t PcmAudio::PlayoutIsAvailable(bool* available) { return answer(available, !host_); }

int32_t PcmAudio::InitPlayout() {
  if (host_) return -1;
  playout_initialized_ = true;
  return 0;
}

bool PcmAudio::PlayoutIsInitialized() const { return playout_initialized_; }

int32_t PcmAudio::RecordingIsAvailable(bool* available) { return answer(available, host_); }

int32_t PcmAudio::InitRecording() {
  if (!host_) return -1;
  recording_initialized_ = true;
  return 0;
}

bool PcmAudio::RecordingIsInitialized() const { return recording_initialized_; }

int32_t PcmAudio::StartPlayout() {
  // The permission is asked before control_mutex_ is taken, so the peer's code does not run under
  // that lock.
  if (!initialized_ || !playout_initialized_ || host_ || !allowed()) return -1;
  if (on_playout_thread()) return playing_ ? 0 : -1;  // it cannot start its own successor
  std::lock_guard control(control_mutex_);
  if (playing_) return 0;
  // A loop stopped from its own thread is ending; it never takes control_mutex_.
  if (playout_thread_.joinable()) playout_thread_.join();
  // Must be set before the thread starts, or the new loop could read false and end at once.
  playing_ = true;
  try {
    playout_thread_ = std::thread([this] { playout_loop(); });
  } catch (const std::system_error&) {
    // No loop is running, so Playing must not report one and a later start must be able to try
    // again.
    playing_ = false;
    return -1;
  }
  return 0;
}

int32_t PcmAudio::StopPlayout() {
  // Comes before the thread test, so a stop from inside the delivery still ends the loop after the
  // current block, although it returns -1.
  stop_playing();
  if (on_playout_thread()) return -1;
  // Keeps two concurrent stops from joining the same thread; the second finds it no longer
  // joinable.
  std::lock_guard control(control_mutex_);
  if (playout_thread_.joinable()) playout_thread_.join();
  return 0;
}

bool PcmAudio::Playing() const { return playing_; }

int32_t PcmAudio::StartRecording() {
  // Recording needs no thread: the flag only opens push, which the host's own calls drive.
  if (!initialized_ || !recording_initialized_ || !host_ || !allowed()) return -1;
  recording_ = true;
  return 0;
}

int32_t PcmAudio::StopRecording() {
  recording_ = false;
  return 0;
}

bool PcmAudio::Recording() const { return recording_; }

int32_t PcmAudio::InitSpeaker() { return host_ ? -1 : 0; }
bool PcmAudio::SpeakerIsInitialized() const { return !host_; }
int32_t PcmAudio::InitMicrophone() { return host_ ? 0 : -1; }
bool PcmAudio::MicrophoneIsInitialized() const { return host_; }

// Volume is not offered in either direction: availability answers false and the level operations
// fail.
int32_t PcmAudio::SpeakerVolumeIsAvailable(bool* available) { return answer(available, false); }
int32_t PcmAudio::SetSpeakerVolume(uint32_t) { return -1; }
int32_t PcmAudio::SpeakerVolume(uint32_t*) const { return -1; }
int32_t PcmAudio::MaxSpeakerVolume(uint32_t*) const { return -1; }
int32_t PcmAudio::MinSpeakerVolume(uint32_t*) const { return -1; }
int32_t PcmAudio::MicrophoneVolumeIsAvailable(bool* available) { return answer(available, false); }
int32_t PcmAudio::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t PcmAudio::MicrophoneVolume(uint32_t*) const { return -1; }
int32_t PcmAudio::MaxMicrophoneVolume(uint32_t*) const { return -1; }
int32_t PcmAudio::MinMicrophoneVolume(uint32_t*) const { return -1; }

int32_t PcmAudio::SpeakerMuteIsAvailable(bool* available) { return answer(available, true); }

// Mute only sets a flag, which the playout loop reads before each delivery, so it works without a
// running device.
int32_t PcmAudio::SetSpeakerMute(bool enable) {
  speaker_muted_ = enable;
  return 0;
}

int32_t PcmAudio::SpeakerMute(bool* enabled) const { return answer(enabled, speaker_muted_); }

int32_t PcmAudio::MicrophoneMuteIsAvailable(bool* available) { return answer(available, true); }

int32_t PcmAudio::SetMicrophoneMute(bool enable) {
  microphone_muted_ = enable;
  return 0;
}

int32_t PcmAudio::MicrophoneMute(bool* enabled) const { return answer(enabled, microphone_muted_); }

int32_t PcmAudio::StereoPlayoutIsAvailable(bool* available) const { return answer(available, !host_); }
// The format is fixed to stereo, so a request for mono is refused, as is any request for the
// direction this device lacks.
int32_t PcmAudio::SetStereoPlayout(bool enable) { return enable && !host_ ? 0 : -1; }
int32_t PcmAudio::StereoPlayout(bool* enabled) const { return answer(enabled, !host_); }
int32_t PcmAudio::StereoRecordingIsAvailable(bool* available) const { return answer(available, host_); }
int32_t PcmAudio::SetStereoRecording(bool enable) { return enable && host_ ? 0 : -1; }
int32_t PcmAudio::StereoRecording(bool* enabled) const { return answer(enabled, host_); }

int32_t PcmAudio::PlayoutDelay(uint16_t* delay_ms) const {
  if (delay_ms == nullptr) return -1;
  *delay_ms = 0;
  if (host_ || !playout_delay_) return 0;
  // If the callback throws, the caller gets -1 and *delay_ms keeps the 0 written above.
  try {
    const auto low_bits = static_cast<uint16_t>(playout_delay_() & 0xFFFFu);
    *delay_ms = std::min(low_bits, max_playout_delay_ms);
  } catch (...) {
    return -1;
  }
  return 0;
}

bool PcmAudio::BuiltInAECIsAvailable() const { return false; }
bool PcmAudio::BuiltInAGCIsAvailable() const { return false; }
bool PcmAudio::BuiltInNSIsAvailable() const { return false; }
// No built-in processing exists, so switching it off succeeds as a no-op and switching it on
// fails. The same holds for the next two.
int32_t PcmAudio::EnableBuiltInAEC(bool enable) { return enable ? -1 : 0; }
int32_t PcmAudio::EnableBuiltInAGC(bool enable) { return enable ? -1 : 0; }
int32_t PcmAudio::EnableBuiltInNS(bool enable) { return enable ? -1 : 0; }

}  // namespace orv::internet::webrtc
