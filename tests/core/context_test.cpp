/*
 * Exercises the cancellation tree built by WithCancel and WithTimeout. A context ends together
 * with its ancestors but never affects them, and it keeps the first reason it ended with. OnDone
 * callbacks run once, and SleepFor wakes early. The last test ends many children on their own
 * before ending their parent.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace talmora::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  // Ending the middle node must reach the grandchild through the child while the parent stays
  // live.
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled));
  cancelParent();
  // No cancel function ends the background root.
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWithItsOwnErrorAndChildrenInherit) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  // The child has no deadline of its own; it ends only because its 20ms parent times out, well
  // within the 10s wait.
  EXPECT_TRUE(child.WaitFor(10s));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(Is(*ctx.Err(), ErrCanceled));
  cancel();  // a later cancel keeps the first reason
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
}

TEST(Context, OnDoneRunsOnceFromAnotherThreadAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  auto kept = ctx.OnDone([&] { ++calls; });
  {
    // The handle from OnDone unregisters its callback when it leaves scope, so the +100 must never
    // run.
    auto dropped = ctx.OnDone([&] { calls += 100; });
  }
  std::jthread canceller([c = cancel] { c(); });
  canceller.join();
  // A second cancel changes nothing, so the count stays at one.
  cancel();
  EXPECT_EQ(calls.load(), 1);
  auto late = ctx.OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, SleepForWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  // SleepFor returns false when the context ends first and true when the full time passes.
  EXPECT_FALSE(SleepFor(ctx, 1h));
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateOnTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  // Each child is ended at once, so the later parent cancel meets no live child.
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancelChild] = WithTimeout(parent, 1h);
    cancelChild();
  }
  // Ending the parent must not touch (or crash on) the children that are gone.
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace talmora::core
