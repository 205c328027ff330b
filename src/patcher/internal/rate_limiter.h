// The token bucket behind RateLimit: every bulk transfer of a run draws from one bucket, so
// their sum keeps to the rate however many run at once. Safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/context.h"

namespace talmora::patcher {

class tokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using nowFunc = std::function<Clock::time_point()>;

  // Tests pass a clock they move themselves.
  explicit tokenBucket(nowFunc clock = &Clock::now);

  // Bytes per second; 0 or below: no limit. Applies to the next admit.
  void setRate(int64_t bytesPerSecond);
  [[nodiscard]] int64_t rate() const { return bytesPerSecond.load(std::memory_order_relaxed); }

  // Lets `n` bytes pass now (zero) or says how long to wait before asking again. A block is
  // let through whenever the bucket is not in debt and may take it into debt, so a block
  // larger than the bucket still passes and the sum over time stays at the rate.
  [[nodiscard]] Clock::duration admit(int64_t n);
  // Waits until admit lets `n` bytes pass; false when `ctx` ended first. Waits in slices no
  // longer than maxWait, so that a change of the rate applies within that time.
  [[nodiscard]] bool take(const core::Context& ctx, int64_t n);

  // The longest single wait: the delay before a rate change applies.
  static constexpr auto maxWait = std::chrono::milliseconds(100);
  // Idle time saved up as tokens: a short burst after a pause, never a whole second's worth.
  static constexpr auto burst = std::chrono::milliseconds(250);

 private:
  nowFunc now;
  std::atomic<int64_t> bytesPerSecond{0};
  // Guards tokens, last and started.
  std::mutex mu;
  double tokens = 0;  // may be below zero: a debt the next blocks wait off
  Clock::time_point last{};
  bool started = false;
};

}  // namespace talmora::patcher
