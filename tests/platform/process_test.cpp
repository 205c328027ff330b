#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

namespace talmora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitForProcessExit, ReturnsAtOnceForAProcessThatIsGone) {
  auto pid = Spawn({.program = "/bin/true"});
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(WaitChild(*pid).has_value());
  const auto start = Clock::now();
  WaitForProcessExit(*pid, 15s);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(WaitForProcessExit, WaitsForALiveProcessToEnd) {
  auto pid = Spawn({.program = "/bin/sleep", .args = {"1"}});
  ASSERT_TRUE(pid.has_value());
  const auto start = Clock::now();
  WaitForProcessExit(*pid, 15s);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 800ms);
  EXPECT_LT(waited, 10s);
  ASSERT_TRUE(WaitChild(*pid).has_value());
}

TEST(WaitForProcessExit, GivesUpAfterTheTimeout) {
  auto pid = Spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(pid.has_value());
  const auto start = Clock::now();
  WaitForProcessExit(*pid, 300ms);
  const auto waited = Clock::now() - start;
  kill(*pid, SIGKILL);
  (void)WaitChild(*pid);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);
}

TEST(WaitForProcessExit, IgnoresInvalidIds) {
  const auto start = Clock::now();
  WaitForProcessExit(0, 15s);
  WaitForProcessExit(-1, 15s);
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace talmora::platform
