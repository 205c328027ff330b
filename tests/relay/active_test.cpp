/*
 * Tests Active, the connection counter the relay reports into, and its WaitIdle. WaitIdle must
 * return true once the count has stayed at zero for a grace period, return false when the context
 * ends first, and not return while a connection is open.
 */
#include <gtest/gtest.h>

#include <future>

#include "relay/relay.h"
#include "running_relay.h"
#include "support/loopback.h"

namespace talmora::relay {
namespace {

using namespace nettest;

// A short poll interval, so the waits notice a change within milliseconds.
constexpr auto fastPoll = std::chrono::milliseconds(5);

TEST(WaitIdle, IdleCounterWithNoGraceIsIdleAtOnce) {
  Active active;
  EXPECT_EQ(active.Count(), 0);
  EXPECT_TRUE(active.WaitIdle(core::Context::Background(), std::chrono::nanoseconds(0)));
  // A negative grace counts the same as zero.
  EXPECT_TRUE(active.WaitIdle(core::Context::Background(), std::chrono::milliseconds(-5)));
}

TEST(WaitIdle, GivesFalseWhenTheContextEndsFirst) {
  Active active;
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(20));
  // The 20 ms context ends long before the hour of grace, so the result is false.
  EXPECT_FALSE(active.WaitIdle(ctx, std::chrono::hours(1), fastPoll));
  cancel();
}

TEST(WaitIdle, AConnectionRestartsTheGracePeriodOnceItIsGone) {
  EchoServer echo;
  Active active;
  RunningRelay relay(Config{.Routes = {{"127.0.0.1:0", echo.Addr()}}, .Active = &active});
  constexpr auto grace = std::chrono::milliseconds(150);

  auto idle = std::async(std::launch::async, [&] {
    const bool result = active.WaitIdle(core::Context::Background(), grace, fastPoll);
    return std::make_pair(result, core::Clock::now());
  });
  auto client = std::make_unique<Client>(relay.Bound().at(0));
  client->Send("x");
  EXPECT_EQ(client->Read(1), "x");
  ASSERT_EQ(active.Count(), 1);
  // Held across many polls and past the grace period counted from the start.
  std::this_thread::sleep_for(grace * 2);
  EXPECT_EQ(idle.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "idle while a connection was open";

  const auto closedAt = core::Clock::now();
  client.reset();
  auto [result, at] = idle.get();
  EXPECT_TRUE(result);
  // The result comes at least one full grace after the close, so time counted while the connection
  // was open does not shorten the wait.
  EXPECT_GE(at - closedAt, grace) << "the grace period did not restart after the connection";
  EXPECT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace talmora::relay
