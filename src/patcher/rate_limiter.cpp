/*
 * Carries out the token bucket, the RateLimit that owns one, and the parsing of a rate text. admit
 * turns the time since the last call into tokens, capped at a quarter second's worth, and lets a
 * block through whenever the balance is not negative. take calls admit again after sleeps of at
 * most maxWait. RateLimit only forwards Set and Get to the bucket's atomic rate.
 */
#include "patcher/internal/rate_limiter.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/ascii.h"
#include "core/text.h"
#include "patcher/updater.h"

namespace talmora::patcher {
namespace {

// Past 2^53 a double no longer holds every whole number of bytes.
constexpr double maxRate = 9007199254740992.0;

}  // namespace

tokenBucket::tokenBucket(nowFunc clock) : now(std::move(clock)) {}

// Any negative rate is stored as 0, which admit treats as no limit.
void tokenBucket::setRate(int64_t rate) {
  bytesPerSecond.store(std::max<int64_t>(rate, 0), std::memory_order_relaxed);
}

tokenBucket::Clock::duration tokenBucket::admit(int64_t n) {
  const int64_t r = rate();
  // An unlimited rate returns before the lock, leaving tokens and last as they were; once a limit
  // returns, the idle time counts as at most one burst.
  if (r <= 0) return Clock::duration::zero();
  std::lock_guard lock(mu);
  const auto t = now();
  if (!started) {
    // Starts empty: a run begins at the rate, not with a saved-up burst.
    started = true;
    last = t;
  }
  const double seconds = std::chrono::duration<double>(t - last).count();
  // A clock that steps back never moves last backwards, and the negative interval adds no tokens
  // below.
  last = std::max(last, t);
  // At 1,000,000 B/s the cap is 250,000 bytes, however long the bucket sat idle.
  const double cap = static_cast<double>(r) * std::chrono::duration<double>(burst).count();
  tokens = std::min(tokens + std::max(seconds, 0.0) * static_cast<double>(r), cap);
  // With 100 tokens left, a 65,536-byte block still passes and leaves a debt of 65,436.
  if (tokens >= 0) {
    tokens -= static_cast<double>(n);
    return Clock::duration::zero();
  }
  // The debt divided by the rate gives the wait: 500,000 bytes owed at 1,000,000 B/s is 0.5 s. At
  // least one tick is returned, because zero means the block passed.
  const auto wait = std::chrono::duration<double>(-tokens / static_cast<double>(r));
  return std::max(std::chrono::duration_cast<Clock::duration>(wait), Clock::duration(1));
}

bool tokenBucket::take(const core::Context& ctx, int64_t n) {
  while (true) {
    const auto wait = admit(n);
    if (wait == Clock::duration::zero()) return true;
    // SleepFor returns false once the context ends, and the caller's block is then not admitted.
    if (!core::SleepFor(ctx, std::min<Clock::duration>(wait, maxWait))) return false;
  }
}

RateLimit::RateLimit(int64_t bytesPerSecond) : bucket(std::make_unique<tokenBucket>()) {
  bucket->setRate(bytesPerSecond);
}

RateLimit::~RateLimit() = default;

void RateLimit::Set(int64_t bytesPerSecond) { bucket->setRate(bytesPerSecond); }

int64_t RateLimit::Get() const { return bucket->rate(); }

// "1.5M" gives digits "1.5" and a unit of 1,048,576, so the result is 1,572,864. The suffix may be
// in either letter case. An empty text, ".5" and "5." are all refused.
core::Expected<int64_t> ParseRate(std::string_view text) {
  const auto bad = [&] {
    return core::Failf("{} is not a rate: a number with an optional K, M or G suffix",
                       core::Quote(text));
  };
  std::string_view digits = text;
  double unit = 1;
  if (!digits.empty()) {
    switch (core::AsciiLower(digits.back())) {
      case 'k':
        unit = 1024.0;
        break;
      case 'm':
        unit = 1024.0 * 1024;
        break;
      case 'g':
        unit = 1024.0 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (unit > 1) digits.remove_suffix(1);
  }
  // Digits with at most one point between them: no sign, exponent, blanks or hex.
  const size_t point = digits.find('.');
  const std::string_view whole = digits.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
  const auto allDigits = [](std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !allDigits(whole) || !allDigits(fraction) ||
      (point != std::string_view::npos && fraction.empty())) {
    return bad();
  }
  double value = 0;
  const std::string number(digits);
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return bad();
  const double rate = value * unit;
  // The test is written as a negation, so any value that fails the comparison is refused too. The
  // cast then truncates, so "2.5" gives 2.
  if (!(rate <= maxRate)) return bad();
  return static_cast<int64_t>(rate);
}

}  // namespace talmora::patcher
