/*
 * Tests ForEachParallel, which runs a job for each index from 0 to count - 1 on a set number of
 * workers. The tests check that each index runs exactly once and that the first failure stops
 * further jobs and is returned. They also check that a failure ends the contexts of jobs still
 * running, and that an already cancelled caller gets the context's error.
 */
#include "tools/publish/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace talmora::publish {
namespace {

TEST(WorkerPool, EveryJobRunsOnce) {
  // A count of 0 must still succeed, with no job run.
  for (size_t count : {0u, 1u, 3u, 100u}) {
    // The counters are atomic because up to 4 workers can update them at the same time.
    std::vector<std::atomic<int>> runs(count);
    auto done = ForEachParallel(core::Context::Background(), count, 4,
                                [&](const core::Context&, size_t i) -> core::Status {
                                  ++runs[i];
                                  return {};
                                });
    EXPECT_TRUE(done) << count;
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << i;
  }
}

TEST(WorkerPool, TheFirstErrorStopsTheRestAndIsReturned) {
  const core::Error broken = core::Error::New("broken");
  std::atomic<size_t> started{0};
  // With one worker the jobs run in index order, so indexes 0 to 10 start (11 jobs) and none start
  // after index 10 fails.
  auto done = ForEachParallel(core::Context::Background(), 1000, 1,
                              [&](const core::Context&, size_t i) -> core::Status {
                                ++started;
                                if (i == 10) return core::Fail(broken);
                                return {};
                              });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), broken);
  EXPECT_EQ(started, 11u) << "one worker: nothing starts after the failure";
}

TEST(WorkerPool, OtherJobsSeeTheirContextEndAfterAFailure) {
  const core::Error broken = core::Error::New("broken");
  auto done = ForEachParallel(core::Context::Background(), 2, 2,
                              [&](const core::Context& ctx, size_t i) -> core::Status {
                                if (i == 0) return core::Fail(broken);
                                // Wait blocks until this job's context ends.
                                ctx.Wait();  // ends only because job 0 failed
                                return core::Fail(*ctx.Err());
                              });
  ASSERT_FALSE(done);
  // Job 1 fails with the cancellation error, but the result must still be job 0's error.
  EXPECT_EQ(done.error(), broken) << "the cancellation it caused is not the error";
}

TEST(WorkerPool, ACancelledCallerGetsTheContextsError) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The context is cancelled before the call, so no job may start.
  cancel();
  auto done = ForEachParallel(ctx, 5, 2, [](const core::Context&, size_t) -> core::Status {
    ADD_FAILURE() << "no job starts on a cancelled context";
    return {};
  });
  ASSERT_FALSE(done);
  EXPECT_TRUE(core::Is(done.error(), core::ErrCanceled));
}

}  // namespace
}  // namespace talmora::publish
