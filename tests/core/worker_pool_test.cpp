/*
 * Tests a pool that hands queued items to a fixed number of worker threads, which run a callback
 * with the pool's context, the worker's number and the item. Start launches the workers, and Put
 * queues an item but returns false once the pool has ended. Wait joins the workers and returns the
 * first item failure, an exception, the parent's cancellation or a thread-start error. RunEach
 * starts, queues a whole list and waits. FailThreadStartAfter makes StartThread fail after a given
 * number of successful starts.
 */
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace talmora::core {
namespace {

using namespace std::chrono_literals;

// Leaves thread starts working for the tests that follow, whatever a test did.
class WorkerPoolTest : public ::testing::Test {
 protected:
  // -1 turns the injected failure off; otherwise a test that stopped on a failed assertion would
  // leave later thread starts failing.
  void TearDown() override { FailThreadStartAfter(-1); }
};

TEST_F(WorkerPoolTest, EveryItemReachesOneWorkerAndEachWorkerKnowsItsNumber) {
  std::atomic<long> sum{0};
  std::atomic<int> badWorker{0};
  WorkerPool<int> pool(Context::Background(), [&](const Context&, int worker, int item) {
    if (worker < 0 || worker >= 4) ++badWorker;
    sum += item;
    return Status{};
  });
  pool.Start(4);
  for (int i = 1; i <= 1000; ++i) ASSERT_TRUE(pool.Put(i));
  EXPECT_TRUE(pool.Wait());
  // 1 + 2 + ... + 1000 = 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(sum.load(), 500500);
  EXPECT_EQ(badWorker.load(), 0);
}

TEST_F(WorkerPoolTest, TheFirstFailureEndsTheOthersAndIsReturned) {
  const Error first = Error::New("first failure");
  std::atomic<int> cancelled{0};
  WorkerPool<int> pool(Context::Background(), [&](const Context& ctx, int, int item) -> Status {
    if (item == 0) return Fail(first);
    ctx.Wait();  // the others block until the failure ends the pool's context
    ++cancelled;
    return Fail(*ctx.Err());
  });
  pool.Start(4);
  for (int item : {1, 2, 3}) ASSERT_TRUE(pool.Put(item));
  // Item 0 is accepted because the pool has not failed yet when it is queued.
  EXPECT_TRUE(pool.Put(0));
  EXPECT_FALSE(pool.Put(5)) << "nothing is handed out after a failure";
  auto got = pool.Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), first);
  // The three blocked items each end once the failure cancels the context, but Wait returns only
  // the first error, not theirs.
  EXPECT_EQ(cancelled.load(), 3);
}

TEST_F(WorkerPoolTest, TheParentsCancellationIsReturned) {
  auto [parent, cancel] = WithCancel(Context::Background());
  WorkerPool<int> pool(parent, [&](const Context& ctx, int, int) -> Status {
    ctx.Wait();
    return Fail(*ctx.Err());  // a cancelled item's own error is not the pool's
  });
  pool.Start(2);
  ASSERT_TRUE(pool.Put(1));
  cancel();
  // Cancelling the parent also ends the pool's context, so Put refuses the item.
  EXPECT_FALSE(pool.Put(2));
  auto got = pool.Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrCanceled);
}

TEST_F(WorkerPoolTest, AnExceptionInAnItemBecomesTheError) {
  WorkerPool<int> pool(Context::Background(), [](const Context&, int, int) -> Status {
    throw std::runtime_error("directory iterator cannot advance");
  });
  pool.Start(2);
  (void)pool.Put(1);
  auto got = pool.Wait();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "directory iterator cannot advance");
}

TEST_F(WorkerPoolTest, AThreadThatCannotStartEndsThePoolWithoutHangingTheOthers) {
  std::atomic<int> ran{0};
  WorkerPool<int> pool(Context::Background(), [&](const Context&, int, int) {
    ++ran;
    return Status{};
  });
  FailThreadStartAfter(2);
  pool.Start(4);  // two workers start, the third cannot
  // Put fails because the start error has already ended the pool, so no item ever runs and ran
  // stays 0.
  EXPECT_FALSE(pool.Put(1));
  auto got = pool.Wait();  // returns: the two started workers were released and joined
  ASSERT_FALSE(got);
  // The text is the system message for the EAGAIN error that StartThread reports, as the
  // StartThread test below checks.
  EXPECT_EQ(got.error().Message(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(WorkerPoolTest, TheDestructorReleasesWorkersOnAnEarlyReturn) {
  std::atomic<int> ran{0};
  {
    WorkerPool<int> pool(Context::Background(), [&](const Context&, int, int) {
      ++ran;
      return Status{};
    });
    pool.Start(3);
    ASSERT_TRUE(pool.Put(1));
  }  // no Wait: leaving the scope closes the queue and joins
  // The one queued item still ran before the join, so destruction finished it rather than dropping
  // it.
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(WorkerPoolTest, RunEachGivesEveryItemToExactlyOneWorker) {
  // Atomics cannot be moved, so the vector is sized once and never resized.
  std::vector<std::atomic<int>> runs(1000);
  std::vector<int> items(runs.size());
  std::iota(items.begin(), items.end(), 0);
  std::atomic<int> badWorker{0};
  WorkerPool<int> pool(Context::Background(), [&](const Context&, int worker, int item) {
    if (worker < 0 || worker >= 4) ++badWorker;
    ++runs[static_cast<size_t>(item)];
    return Status{};
  });
  EXPECT_TRUE(pool.RunEach(4, items));
  for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  EXPECT_EQ(badWorker.load(), 0);
  WorkerPool<int> none(Context::Background(), [](const Context&, int, int) { return Status{}; });
  // An empty list with zero workers is a success, not an error.
  EXPECT_TRUE(none.RunEach(0, {})) << "no items, no workers";
}

// The four workers claim items 0 to 3 in order; 0 to 2 wait for the pool to end, 3 fails.
// After that failure no worker claims another item.
TEST_F(WorkerPoolTest, RunEachClaimsNothingAfterTheFirstFailure) {
  const Error first = Error::New("first failure");
  std::vector<int> items(100);
  std::iota(items.begin(), items.end(), 0);
  std::mutex mu;
  std::vector<int> ran;
  WorkerPool<int> pool(Context::Background(), [&](const Context& ctx, int, int item) -> Status {
    {
      std::lock_guard lock(mu);
      ran.push_back(item);
    }
    if (item == 3) return Fail(first);
    ctx.Wait();
    return Fail(*ctx.Err());
  });
  auto got = pool.RunEach(4, items);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), first);
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(WorkerPoolTest, RunEachRunsNothingWhenTheParentEndedOrAWorkerCannotStart) {
  const std::vector<int> items{1, 2, 3};
  struct Case {
    const char* name;
    bool cancelParent;
    int startsBeforeFailure;  // -1: every start succeeds
    std::string error;
  };
  // A parent that was already cancelled and a failing third start must both end the run before any
  // item runs.
  for (const Case& c : {Case{"parent cancelled", true, -1, ErrCanceled.Message()},
                        Case{"third worker cannot start", false, 2,
                             "cannot start a thread: Resource temporarily unavailable"}}) {
    SCOPED_TRACE(c.name);
    auto [parent, cancel] = WithCancel(Context::Background());
    if (c.cancelParent) cancel();
    FailThreadStartAfter(c.startsBeforeFailure);
    std::atomic<int> ran{0};
    WorkerPool<int> pool(parent, [&](const Context&, int, int) {
      ++ran;
      return Status{};
    });
    auto got = pool.RunEach(4, items);
    // Reset before the asserts, so an early return cannot leave failing starts for the next loop
    // pass.
    FailThreadStartAfter(-1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(ran.load(), 0);
  }
}

// This is a plain TEST with no TearDown; with the limit at 1, only the second start fails and the
// third succeeds again.
TEST(StartThread, FailsOnlyTheStartTheTestAskedFor) {
  FailThreadStartAfter(1);
  auto first = StartThread([] {});
  auto second = StartThread([] {});
  auto third = StartThread([] {});
  EXPECT_TRUE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(core::ErrorCode(second.error()) ==
              std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_TRUE(third.has_value());
}

}  // namespace
}  // namespace talmora::core
