// The recovery record of a bound session: when a loss of connectivity pauses
// media, when the Player restarts ICE, and when the session resumes or ends.
// Pure decisions over time points and the permission answer; the peer runs
// the steps the returned flags name (pause, release input, reconnect, resume,
// end). Peer thread only; no locking.
#pragma once

#include <chrono>
#include <cstdint>

namespace orv::internet::webrtc {

// The steps a recovery decision asks the peer to apply.
namespace recovery_step {
inline constexpr unsigned release_input = 0x01;
inline constexpr unsigned pause_media = 0x02;
inline constexpr unsigned reconnect = 0x04;
inline constexpr unsigned resume_media = 0x08;
inline constexpr unsigned capture_required = 0x10;
inline constexpr unsigned recovery_ended = 0x20;
inline constexpr unsigned start = release_input | pause_media;
inline constexpr unsigned end = recovery_ended | release_input | pause_media;
}  // namespace recovery_step

class RecoveryRecord {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State { idle, armed, recovering, restarting, ended };

  static constexpr std::chrono::seconds attempt_time{15};
  static constexpr std::chrono::seconds restart_after_disconnection{3};
  static constexpr std::chrono::seconds restart_after_answer{1};
  static constexpr std::uint32_t max_restarts = 2;

  // Created by binding, idle until the binding's final check passes.
  // `restarts_ice`: this side sends ICE-restart offers (the Player).
  // `no_recovery`: a recovery is never started. `capture_on_resume`: the
  // resume step reports that capture is required (input was granted).
  RecoveryRecord(Clock::time_point recovery_deadline, bool restarts_ice, bool no_recovery, bool capture_on_resume);

  State state() const { return state_; }
  bool recovering() const { return state_ == State::recovering || state_ == State::restarting; }
  std::uint32_t restart_count() const { return restart_count_; }

  void arm();
  bool before_deadline(Clock::time_point now) const { return now < recovery_deadline_; }
  // Media became ready: the session may recover at any time from now on.
  void continuous() { recovery_deadline_ = Clock::time_point::max(); }
  // The session finished or drained: nothing more is decided.
  void end();

  // ICE failed or disconnected (`failed` tells which), or the other side paused
  // media for the next epoch (decided as a disconnection). `permitted` is the
  // host's native permission. Returns the steps to apply.
  unsigned connectivity_lost(Clock::time_point now, bool permitted, bool failed);

  // The recovery step of the session tick. `may_restart` says that signaling is
  // stable and no exchange is open. Returns the steps to apply; `reconnect`
  // means an ICE-restart offer is due (counted here).
  unsigned tick(Clock::time_point now, bool permitted, bool may_restart);

  // The answer to an ICE-restart offer was applied.
  void answer_applied(Clock::time_point now);

  // Both sides are ready again (ICE connected, required streams open, the two
  // "recovery_ready" messages exchanged): the steps that resume media, or those
  // that end the session when too late or no longer permitted. Only while
  // recovering.
  unsigned complete(Clock::time_point now, bool permitted);

 private:
  unsigned end_recovery();

  State state_ = State::idle;
  Clock::time_point recovery_deadline_;
  Clock::time_point attempt_deadline_{};
  Clock::time_point next_restart_{};
  const bool restarts_ice_;
  const bool no_recovery_;
  const bool capture_on_resume_;
  bool recovery_used_ = false;
  bool restart_pending_ = false;
  std::uint32_t restart_count_ = 0;
};

}  // namespace orv::internet::webrtc
