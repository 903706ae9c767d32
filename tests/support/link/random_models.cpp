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

std::chrono::nanoseconds JitterModel::next(const DirectionSettings& s) {
  if (s.jitter.count() <= 0) return {};
  const double jitter = std::chrono::duration<double, std::nano>(s.jitter).count();
  double value = 0;
  if (s.jitter_shape == JitterShape::uniform) {
    value = (2 * uniform(random_) - 1) * jitter;
  } else {
    value = std::clamp(std::normal_distribution<double>(0, 1)(random_), -3.0, 3.0) * jitter;
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(value - bias_ns_));
}

void JitterModel::applied(std::chrono::nanoseconds offset, const DirectionSettings& s) {
  if (s.jitter.count() <= 0) return;
  // A mean over about the last 500 packets: slow enough that the bias itself
  // hardly moves the delay (a standard deviation of a few percent of the
  // jitter), fast enough to follow a change of the packet rate.
  constexpr double weight = 1.0 / 512;
  const double jitter = std::chrono::duration<double, std::nano>(s.jitter).count();
  bias_ns_ = std::clamp(bias_ns_ + weight * static_cast<double>(offset.count()), 0.0, 3 * jitter);
}

}  // namespace orv::link
