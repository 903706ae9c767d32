// The peer engine's audio device: fixed 48 kHz stereo 16-bit PCM in 10 ms
// blocks (480 frames, 1,920 bytes), no sound card.
//
// Host: a capture-only device ("ORV loopback PCM"); the host application pushes
// blocks through push(), which hands them to the library as recorded data.
// Player: a playout-only device ("ORV output PCM"); its own thread pulls mixed
// audio from the library every 10 ms and hands it to the peer's delivery.
// Nothing is buffered: a block that is not accepted is lost.
//
// Threads: push() runs on the host's calling thread, the playout loop on the
// playout thread ("orv-playout", at most one), every other operation on the
// library's worker thread. Flags are atomic; the library's audio transport is
// guarded by transport_mutex_. No operation throws.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "modules/audio_device/include/audio_device.h"

namespace orv::internet::webrtc {

class PcmAudio : public ::webrtc::AudioDeviceModule {
 public:
  static constexpr std::uint32_t sample_rate = 48000;
  static constexpr std::size_t channels = 2;
  static constexpr std::size_t block_frames = 480;                       // 10 ms
  static constexpr std::size_t bytes_per_frame = channels * sizeof(std::int16_t);
  static constexpr std::size_t block_samples = block_frames * channels;  // 960
  static constexpr std::uint16_t max_playout_delay_ms = 500;
  // The latest capture time (µs) that still converts to nanoseconds.
  static constexpr std::int64_t max_capture_time_us = 9223372036854775;

  // Called on the playout thread with 480 interleaved stereo frames and the
  // library's elapsed playout time of the block; may throw.
  using Deliver = std::function<void(const std::int16_t* pcm, std::int64_t elapsed_ms)>;

  // host: capture-only (Host) or playout-only (Player) device.
  // permission: the peer's native permission test (false once the peer is gone).
  // deliver: the peer's playout delivery (Player).
  // on_delivery_failure: called on the playout thread after deliver threw; may be empty.
  // playout_delay: the host's playout delay answer in ms; may be empty.
  // The owner keeps the device alive: neither deliver nor on_delivery_failure may
  // release the last reference to it.
  PcmAudio(bool host, std::function<bool()> permission, Deliver deliver, std::function<void()> on_delivery_failure,
           std::function<unsigned()> playout_delay);
  PcmAudio(const PcmAudio&) = delete;
  PcmAudio& operator=(const PcmAudio&) = delete;

  // Host's calling thread: one 10 ms block with its capture time (µs on the
  // engine's monotonic clock). 1 delivered, 0 refused, -1 refused by the library.
  int push(const std::int16_t* pcm, unsigned frames, std::int64_t capture_time_us);

  // ::webrtc::AudioDeviceModule (library's worker thread).
  int32_t ActiveAudioLayer(AudioLayer* audio_layer) const override;
  int32_t RegisterAudioCallback(::webrtc::AudioTransport* transport) override;

  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;

  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[::webrtc::kAdmMaxDeviceNameSize],
                            char guid[::webrtc::kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[::webrtc::kAdmMaxDeviceNameSize],
                              char guid[::webrtc::kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;

  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;

  int32_t StartPlayout() override;
  // Clears playing, wakes and joins the playout thread; -1 (without joining)
  // when called on the playout thread itself.
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override;

  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;

  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* max_volume) const override;
  int32_t MinSpeakerVolume(uint32_t* min_volume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* max_volume) const override;
  int32_t MinMicrophoneVolume(uint32_t* min_volume) const override;

  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;

  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;

  int32_t PlayoutDelay(uint16_t* delay_ms) const override;

  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;

 protected:
  // Stops playout and joins the playout thread.
  ~PcmAudio() override;

 private:
  bool allowed() const;           // the permission predicate; false if it throws
  bool capturing() const;         // Host, recording, microphone not muted, allowed
  bool on_playout_thread() const;
  void stop_playing();            // clears playing_ and wakes the playout thread
  void playout_loop();            // playout thread

  const bool host_;
  const std::function<bool()> permission_;
  const Deliver deliver_;
  const std::function<void()> on_delivery_failure_;
  const std::function<unsigned()> playout_delay_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> playout_initialized_{false};
  std::atomic<bool> recording_initialized_{false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> playing_{false};  // cleared under sleep_mutex_ so the sleep sees it
  std::atomic<bool> speaker_muted_{false};
  std::atomic<bool> microphone_muted_{false};

  std::mutex transport_mutex_;
  ::webrtc::AudioTransport* transport_ = nullptr;  // guarded by transport_mutex_

  std::mutex sleep_mutex_;               // the playout thread's sleep
  std::condition_variable sleep_wake_;   // notified when playing_ is cleared
  std::array<std::int16_t, block_samples> playout_block_{};  // playout thread

  // Serialises starting and joining the playout thread; never taken on the
  // playout thread, and never together with transport_mutex_.
  std::mutex control_mutex_;
  std::thread playout_thread_;  // guarded by control_mutex_
};

}  // namespace orv::internet::webrtc
