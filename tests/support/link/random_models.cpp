#include "random_models.h"

#include <algorithm>

namespace orv::link {
namespace {

double uniform(std::mt19937_64& random) { return std::uniform_real_distribution<double>(0, 1)(random); }

}  // namespace

Fate LossModel::next(const DirectionSettings& s) {
  // Three draws per packet whatever the settings, so that changing one kind
  // of loss does not move the other's pattern.
  const double turn = uniform(random_);
  const double in_burst = uniform(random_);
  const double alone = uniform(random_);
  if (s.burst_enter <= 0) {
    bad_ = false;
  } else {
    bad_ = bad_ ? turn >= s.burst_leave : turn < s.burst_enter;
  }
  if (bad_ && in_burst < s.burst_loss) return Fate::lost_in_burst;
  if (alone < s.loss) return Fate::lost_randomly;
  return Fate::kept;
}

bool ReorderModel::next(const DirectionSettings& s) { return uniform(random_) < s.reorder; }

std::chrono::nanoseconds JitterModel::draw(const DirectionSettings& s) {
  const double jitter = std::chrono::duration<double, std::nano>(s.jitter).count();
  double value = 0;
  if (s.jitter_shape == JitterShape::uniform) {
    value = (2 * uniform(random_) - 1) * jitter;
  } else {
    value = std::clamp(std::normal_distribution<double>(0, 1)(random_), -3.0, 3.0) * jitter;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(value));
}

std::chrono::nanoseconds JitterModel::offset(Clock::time_point now, const DirectionSettings& s) {
  if (s.jitter.count() <= 0) return {};
  // Knots far enough apart that the offset falls at most 3/4 as fast as time
  // passes: the largest step is 2 × jitter (uniform) or 6 × jitter (normal).
  const auto spacing = (s.jitter_shape == JitterShape::uniform ? 4 : 8) * s.jitter;
  const std::chrono::nanoseconds interval = std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(20), spacing);
  if (!started_ || now >= to_time_ + interval) {
    // First packet, or the link was idle for longer than a knot: start over.
    started_ = true;
    from_time_ = now;
    from_ = draw(s);
    to_time_ = now + interval;
    to_ = draw(s);
  }
  while (now >= to_time_) {
    from_time_ = to_time_;
    from_ = to_;
    to_time_ += interval;
    to_ = draw(s);
  }
  const double along = std::chrono::duration<double>(now - from_time_) / std::chrono::duration<double>(interval);
  return from_ + std::chrono::nanoseconds(static_cast<std::int64_t>(along * static_cast<double>((to_ - from_).count())));
}

}  // namespace orv::link
