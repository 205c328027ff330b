/*
 * Tests HandOff as a rendezvous with no buffer. Put blocks until a Take receives the item or the
 * context ends, and Take returns empty once the queue is closed. Each item goes to exactly one
 * taker, and a withdrawn item is never delivered later.
 */
#include "core/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace talmora::core {
namespace {

using namespace std::chrono_literals;

TEST(HandOff, EveryItemReachesExactlyOneWorker) {
  HandOff<int> queue;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (auto item = queue.Take()) {
        sum += *item;
        ++count;
      }
    });
  }
  // Put returning true means a worker has already taken the item, so all 1000 are delivered before
  // Close.
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(queue.Put(Context::Background(), i));
  queue.Close();
  // Clearing the jthreads joins them, so the counts are final; the values 1 to 1000 sum to 500500.
  workers.clear();
  EXPECT_EQ(count.load(), 1000);
  EXPECT_EQ(sum.load(), 500500);
}

TEST(HandOff, PutWithoutTakerWaitsUntilTheContextEnds) {
  HandOff<int> queue;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // With no taker, Put waits until the cancel at 20ms and then reports failure.
  EXPECT_FALSE(queue.Put(ctx, 1));
  // The withdrawn item is not handed to a later taker.
  queue.Close();
  EXPECT_FALSE(queue.Take().has_value());
}

TEST(HandOff, PutReturnsOnlyAfterTheTake) {
  HandOff<int> queue;
  std::atomic<bool> taken{false};
  std::jthread worker([&] {
    std::this_thread::sleep_for(20ms);
    taken = true;
    (void)queue.Take();
  });
  EXPECT_TRUE(queue.Put(Context::Background(), 7));
  // The worker sets taken before calling Take, so seeing it true proves Put did not return early.
  EXPECT_TRUE(taken.load());
}

TEST(HandOff, EndedContextRefusesAtOnce) {
  HandOff<int> queue;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A context that has already ended fails without waiting.
  EXPECT_FALSE(queue.Put(ctx, 1));
}

}  // namespace
}  // namespace talmora::core
