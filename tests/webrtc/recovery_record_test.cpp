// The recovery record's decisions, driven through time points of a fixed origin.
#include "recovery_record.h"

#include <gtest/gtest.h>

namespace orv::internet::webrtc {
namespace {

using namespace std::chrono_literals;
using Clock = RecoveryRecord::Clock;
using State = RecoveryRecord::State;
namespace step = recovery_step;

// Drives RecoveryRecord with time points computed from t0 and checks the returned steps and the
// resulting state. No clock is read and nothing sleeps, so a 15-second attempt is played through
// at once. A loss moves an armed record to recovering, a due tick moves a Player's record on to
// restarting and asks for a reconnect, and complete() takes a recovering record back to armed,
// while a missed limit or a lost permission ends it. The steps are bit flags, and 0 means that
// nothing is to be done.
const Clock::time_point t0 = Clock::time_point{} + 1000h;
constexpr bool permitted = true;

// The defaults describe a Player that may recover and has no input granted, which is what `{}`
// means in the case tables. The tables fill this by position, so the field order matters.
struct Sides {
  bool player = true;
  bool no_recovery = false;  // a television Player whose binding granted input
  bool input = false;
};

// The default deadline is never reached, which leaves the attempt's own 15 seconds as the only
// time limit.
RecoveryRecord armed(Sides sides = {}, Clock::time_point deadline = Clock::time_point::max()) {
  RecoveryRecord record(deadline, sides.player, sides.no_recovery, sides.input);
  record.arm();
  return record;
}

TEST(RecoveryRecord, ALossWhileArmedStartsTheOneRecoveryOfTheSession) {
  struct Case {
    const char* name;
    bool failed;
    Clock::duration first_restart;
  };
  for (const auto& c : {Case{"disconnected", false, 3s}, Case{"failed", true, 0s}}) {
    SCOPED_TRACE(c.name);
    auto record = armed();
    // Other tests expect step::start from this same call, so start is these two flags together.
    EXPECT_EQ(record.connectivity_lost(t0, permitted, c.failed), step::release_input | step::pause_media);
    EXPECT_EQ(record.state(), State::recovering);
    const auto restart_due = t0 + c.first_restart;
    // A reported failure makes the restart due at t0 itself, so only the 3 s case has an earlier
    // moment to check, at 2999 ms.
    if (restart_due > t0) EXPECT_EQ(record.tick(restart_due - 1ms, permitted, true), 0u);
    EXPECT_EQ(record.tick(restart_due, permitted, true), step::reconnect);
    EXPECT_EQ(record.state(), State::restarting);
    EXPECT_EQ(record.restart_count(), 1u);
  }
}

TEST(RecoveryRecord, LossesThatEndTheSession) {
  struct Case {
    const char* name;
    Sides sides;
    bool permitted;
    Clock::time_point deadline;
    bool recovered_once;
  };
  // The third row's deadline equals the time of the loss: reaching the deadline already counts as
  // being past it.
  const Case cases[] = {
      {"recovery forbidden", {true, true, true}, true, Clock::time_point::max(), false},
      {"permission gone", {}, false, Clock::time_point::max(), false},
      {"after the recovery deadline", {}, true, t0, false},
      {"second loss after a completed recovery", {}, true, Clock::time_point::max(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = armed(c.sides, c.deadline);
    auto now = t0;
    // Completing returns the record to armed, the state it had before, so the loss below is
    // refused because the one recovery is used up.
    if (c.recovered_once) {
      ASSERT_EQ(record.connectivity_lost(t0 - 10s, true, false), step::start);
      ASSERT_EQ(record.complete(t0 - 5s, true), step::resume_media);
      ASSERT_EQ(record.state(), State::armed);
    }
    EXPECT_EQ(record.connectivity_lost(now, c.permitted, false), step::end);
    EXPECT_EQ(record.state(), State::ended);
    // Nothing more is decided once ended.
    EXPECT_EQ(record.connectivity_lost(now, true, true), 0u);
    EXPECT_EQ(record.tick(now + 1h, true, true), 0u);
  }
}

TEST(RecoveryRecord, TheHostRecoversButNeverRestarts) {
  auto host = armed({false, false, false});
  ASSERT_EQ(host.connectivity_lost(t0, permitted, true), step::start);
  // The loss was reported as failed, which would make a Player restart at once; here 28 ticks from
  // 0 to 13.5 s ask for nothing.
  for (auto at = t0; at < t0 + 14s; at += 500ms) ASSERT_EQ(host.tick(at, permitted, true), 0u);
  EXPECT_EQ(host.complete(t0 + 14s, permitted), step::resume_media);
}

TEST(RecoveryRecord, RestartsWaitForTheAnswerAndStopAtTwo) {
  auto record = armed();
  ASSERT_EQ(record.connectivity_lost(t0, permitted, true), step::start);
  ASSERT_EQ(record.tick(t0, permitted, true), step::reconnect);
  // The first restart's offer waits for its answer.
  EXPECT_EQ(record.tick(t0 + 5s, permitted, true), 0u);
  // The second restart is due one second after this answer, at 3 s, so the tick at 2.9 s is still
  // too early.
  record.answer_applied(t0 + 2s);
  EXPECT_EQ(record.tick(t0 + 2900ms, permitted, true), 0u);
  // Not while signaling is busy; then one second after the answer.
  EXPECT_EQ(record.tick(t0 + 3s, permitted, false), 0u);
  // Same instant as the tick before, with signaling now free: the due restart was held back, not
  // dropped.
  EXPECT_EQ(record.tick(t0 + 3s, permitted, true), step::reconnect);
  EXPECT_EQ(record.restart_count(), 2u);
  record.answer_applied(t0 + 4s);
  // This answer would make a third restart due at 5 s; 40 ticks up to 14.75 s show that the limit
  // of two holds.
  for (auto at = t0 + 5s; at < t0 + 15s; at += 250ms) ASSERT_EQ(record.tick(at, permitted, true), 0u);
  EXPECT_EQ(record.restart_count(), 2u);
  // Fifteen seconds after the start, the attempt is over.
  EXPECT_EQ(record.tick(t0 + 15s, permitted, true), step::end);
}

TEST(RecoveryRecord, AFailureWhileWaitingBringsTheFirstRestartForward) {
  auto record = armed();
  ASSERT_EQ(record.connectivity_lost(t0, permitted, false), step::start);
  EXPECT_EQ(record.tick(t0 + 1s, permitted, true), 0u);
  // Returns 0 because input was released and media paused at the first loss, yet it moves the
  // restart from 3 s to now: the tick at 1 s gave 0 before this call and reconnects after it.
  EXPECT_EQ(record.connectivity_lost(t0 + 1s, permitted, /*failed=*/true), 0u);
  EXPECT_EQ(record.tick(t0 + 1s, permitted, true), step::reconnect);
  // A pending restart is not brought forward again.
  record.answer_applied(t0 + 1200ms);
  // The answer at 1200 ms set the next restart for 2200 ms, and this loss leaves that time alone.
  EXPECT_EQ(record.connectivity_lost(t0 + 1300ms, permitted, false), 0u);
  EXPECT_EQ(record.tick(t0 + 2100ms, permitted, true), 0u);
  EXPECT_EQ(record.tick(t0 + 2200ms, permitted, true), step::reconnect);
}

TEST(RecoveryRecord, CompletionResumesInTimeAndEndsOtherwise) {
  struct Case {
    const char* name;
    Sides sides;
    Clock::time_point deadline;
    Clock::duration at;
    bool permitted;
    unsigned steps;
  };
  // Earlier than the attempt's own end at 15 s, so the nearer limit decides. Both limits exclude
  // their own instant: 14999 ms still resumes, 15 s does not.
  const auto soon = t0 + 10s;
  const Case cases[] = {
      {"in time", {}, Clock::time_point::max(), 14999ms, true, step::resume_media},
      {"in time, input granted", {true, false, true}, Clock::time_point::max(), 1s, true,
       step::resume_media | step::capture_required},
      {"attempt over", {}, Clock::time_point::max(), 15s, true, step::end},
      {"recovery deadline before the attempt's end", {}, soon, 10s, true, step::end},
      {"permission gone", {}, Clock::time_point::max(), 1s, false, step::end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = armed(c.sides, c.deadline);
    ASSERT_EQ(record.connectivity_lost(t0, permitted, false), step::start);
    // No tick came before this, so a recovery can complete without a restart.
    EXPECT_EQ(record.complete(t0 + c.at, c.permitted), c.steps);
    EXPECT_EQ(record.state(), c.steps == step::end ? State::ended : State::armed);
  }
}

TEST(RecoveryRecord, OnlyAnArmedRecordIsTouchedByTheTick) {
  // Built without armed(), so arm() is never called and the record stays idle.
  RecoveryRecord idle(t0 + 1s, true, false, false);
  EXPECT_EQ(idle.tick(t0, false, true), 0u);        // idle: nothing, even without permission
  EXPECT_EQ(idle.tick(t0 + 1s, true, true), step::end);  // but the recovery deadline still ends it
  auto record = armed();
  EXPECT_EQ(record.tick(t0, permitted, true), 0u);
  EXPECT_EQ(record.complete(t0, permitted), 0u);  // nothing to complete
  // Losing permission ends an armed record even without a loss, unlike the idle one above.
  EXPECT_EQ(record.tick(t0, /*permitted=*/false, true), step::end);
  // Ending a record that has already ended leaves it ended.
  record.end();
  EXPECT_EQ(record.state(), State::ended);
}

}  // namespace
}  // namespace orv::internet::webrtc
