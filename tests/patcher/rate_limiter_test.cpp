#include "patcher/internal/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "patcher/updater.h"

namespace talmora::patcher {
namespace {

using namespace std::chrono_literals;
using Clock = tokenBucket::Clock;

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  [[nodiscard]] tokenBucket::nowFunc Func() {
    return [this] { return Clock::time_point(Clock::duration(at.load())); };
  }
  void Advance(Clock::duration d) { at += d.count(); }

 private:
  std::atomic<Clock::rep> at{Clock::duration(1h).count()};
};

// Lets blocks through until the first refusal; with the clock standing still, every later
// attempt is refused too. Returns the bytes let through.
int64_t drain(tokenBucket& bucket, int64_t block) {
  int64_t passed = 0;
  while (bucket.admit(block) == Clock::duration::zero()) passed += block;
  return passed;
}

TEST(ParseRate, NumbersWithPowerOf1024Suffixes) {
  struct Case {
    std::string_view text;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},          {"1", 1},          {"512", 512},      {"2k", 2048},
      {"2K", 2048},      {"1.5M", 1572864}, {"20m", 20 << 20}, {"1G", int64_t{1} << 30},
      {"007K", 7 * 1024}};
  for (const Case& c : cases) {
    auto got = ParseRate(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseRate, AnythingElseIsRefused) {
  for (std::string_view text : {"", "K", "-1", "+1", "1.", ".5", "1e3", "0x10", " 1", "1 ", "1KB",
                                "1T", "1,5M", "9999999999G", "1..2"}) {
    auto got = ParseRate(text);
    ASSERT_FALSE(got) << text;
    EXPECT_NE(got.error().Message().find("is not a rate"), std::string::npos);
  }
}

TEST(TokenBucket, WithoutARateEveryBlockPassesAtOnce) {
  ManualClock clock;
  tokenBucket bucket(clock.Func());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(bucket.admit(1 << 20), Clock::duration::zero());
  RateLimit none;
  EXPECT_EQ(none.Get(), 0);
  EXPECT_TRUE(none.Bucket().take(core::Context::Background(), int64_t{1} << 40));
}

// Eight threads draw from one bucket; what passes in each quarter second is the rate's
// share for that time, not eight times it.
TEST(TokenBucket, ManyThreadsShareOneRate) {
  constexpr int64_t rate = 1'000'000;
  constexpr int64_t block = 10'000;
  constexpr int threads = 8;
  ManualClock clock;
  tokenBucket bucket(clock.Func());
  bucket.setRate(rate);
  auto round = [&] {
    std::atomic<int64_t> passed{0};
    std::vector<std::jthread> drawers;
    for (int i = 0; i < threads; ++i) {
      drawers.emplace_back([&] { passed += drain(bucket, block); });
    }
    drawers.clear();
    return passed.load();
  };
  // An empty bucket lets one block through on credit, then asks the others to wait.
  EXPECT_EQ(round(), block);
  for (int i = 0; i < 8; ++i) {
    clock.Advance(250ms);
    EXPECT_EQ(round(), rate / 4) << "round " << i;
  }
}

TEST(TokenBucket, WaitIsTheDebtAtTheRate) {
  ManualClock clock;
  tokenBucket bucket(clock.Func());
  bucket.setRate(1000);
  ASSERT_EQ(bucket.admit(10'000), Clock::duration::zero());
  EXPECT_EQ(bucket.admit(1), Clock::duration(10s));
  clock.Advance(4s);
  EXPECT_EQ(bucket.admit(1), Clock::duration(6s));
  clock.Advance(6s);
  EXPECT_EQ(bucket.admit(1), Clock::duration::zero());
}

// The player changes the limit while blocks wait: the next look at the bucket uses the new
// rate, in both directions, and no limit lets everything through at once.
TEST(TokenBucket, ARateChangedMidRunAppliesToTheNextBlock) {
  ManualClock clock;
  tokenBucket bucket(clock.Func());
  bucket.setRate(1000);
  ASSERT_EQ(bucket.admit(10'000), Clock::duration::zero());
  ASSERT_EQ(bucket.admit(1), Clock::duration(10s));
  bucket.setRate(1'000'000);
  EXPECT_EQ(bucket.admit(1), Clock::duration(10ms));
  clock.Advance(10ms);
  EXPECT_EQ(drain(bucket, 1000), 1000);
  bucket.setRate(100);
  clock.Advance(10ms);
  EXPECT_EQ(bucket.admit(1), Clock::duration(9990ms)) << "1000 - 1 bytes of debt at 100 B/s";
  bucket.setRate(0);
  EXPECT_EQ(bucket.admit(int64_t{1} << 40), Clock::duration::zero());
}

// A long idle spell saves up a quarter second's worth (and one block on credit), not ten
// seconds'.
TEST(TokenBucket, IdleTimeSavesOnlyAShortBurst) {
  ManualClock clock;
  tokenBucket bucket(clock.Func());
  bucket.setRate(1'000'000);
  (void)bucket.admit(1);
  clock.Advance(10s);
  EXPECT_EQ(drain(bucket, 1000), 250'000 + 1000);
}

TEST(TokenBucket, TakeEndsWithTheContext) {
  tokenBucket bucket;
  bucket.setRate(1);
  ASSERT_EQ(bucket.admit(int64_t{1} << 30), Clock::duration::zero());
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(bucket.take(ctx, 1));
}

}  // namespace
}  // namespace talmora::patcher
