/*
 * Turns connectivity events and ticks into step flags for the caller, moving one state from idle
 * through armed, recovering and restarting to ended. A loss opens a single timed attempt, ticks
 * within it ask for ICE restarts, and completion returns to armed. Once ended, each decision
 * returns 0.
 */
#include "recovery_record.h"

#include <algorithm>

namespace orv::internet::webrtc {

RecoveryRecord::RecoveryRecord(Clock::time_point recovery_deadline, bool restarts_ice, bool no_recovery,
                               bool capture_on_resume)
    : recovery_deadline_(recovery_deadline),
      restarts_ice_(restarts_ice),
      no_recovery_(no_recovery),
      capture_on_resume_(capture_on_resume) {}

void RecoveryRecord::arm() {
  // Only idle moves on, so a late call can neither revive an ended record nor break off a running
  // recovery.
  if (state_ == State::idle) state_ = State::armed;
}

void RecoveryRecord::end() {
  state_ = State::ended;
  restart_pending_ = false;
}

unsigned RecoveryRecord::end_recovery() {
  end();
  return recovery_step::end;
}

unsigned RecoveryRecord::connectivity_lost(Clock::time_point now, bool permitted, bool failed) {
  if (state_ == State::ended) return 0;
  if (!permitted || now >= recovery_deadline_) return end_recovery();
  if (recovering()) {
    // A failure while waiting for the first restart brings it forward.
    if (failed && !restart_pending_) next_restart_ = now;
    return 0;
  }
  // A loss before arming, or a second loss after a completed recovery, ends the session.
  if (state_ != State::armed || recovery_used_ || no_recovery_) return end_recovery();
  recovery_used_ = true;
  state_ = State::recovering;
  // With 10 s left before the recovery deadline, the attempt gets 10 s instead of 15.
  attempt_deadline_ = std::min(now + attempt_time, recovery_deadline_);
  next_restart_ = failed ? now : now + restart_after_disconnection;
  return recovery_step::start;
}

unsigned RecoveryRecord::tick(Clock::time_point now, bool permitted, bool may_restart) {
  if (state_ == State::ended) return 0;
  // Tested before the idle check, so a record that was never armed still expires.
  if (now >= recovery_deadline_) return end_recovery();
  if (state_ == State::idle) return 0;
  if (!permitted) return end_recovery();
  if (state_ == State::armed) return 0;
  if (now >= attempt_deadline_) return end_recovery();
  if (!restarts_ice_ || !may_restart || restart_pending_ || now < next_restart_ || restart_count_ >= max_restarts) {
    return 0;
  }
  ++restart_count_;
  restart_pending_ = true;
  state_ = State::restarting;
  return recovery_step::reconnect;
}

void RecoveryRecord::answer_applied(Clock::time_point now) {
  if (state_ != State::restarting || !restart_pending_) return;
  restart_pending_ = false;
  next_restart_ = now + restart_after_answer;
}

unsigned RecoveryRecord::complete(Clock::time_point now, bool permitted) {
  if (!recovering()) return 0;
  if (!permitted || now >= attempt_deadline_ || now >= recovery_deadline_) return end_recovery();
  // recovery_used_ and restart_count_ stay as they are, so this attempt is not granted again.
  state_ = State::armed;
  restart_pending_ = false;
  return recovery_step::resume_media | (capture_on_resume_ ? recovery_step::capture_required : 0u);
}

}  // namespace orv::internet::webrtc
