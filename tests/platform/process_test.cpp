#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "support/descriptors.h"

namespace talmora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Descriptors opened without close-on-exec (by a library, say) stay with the launcher: a
// started child holds its three standard streams and nothing else.
TEST(Spawn, TheChildGetsOnlyItsStandardStreams) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // no O_CLOEXEC, like a socket Asio opens
  const int file = ::open("/proc/self/status", O_RDONLY);
  ASSERT_GE(file, 0);
  auto pid = Spawn({.Program = "/bin/sleep", .Args = {"30"}});
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(testing::SettledChildDescriptors(*pid), (std::vector<int>{0, 1, 2}));
  kill(*pid, SIGKILL);
  (void)WaitChild(*pid);
  ::close(leaky[0]);
  ::close(leaky[1]);
  ::close(file);
}

// Entries set for our own helper processes reach neither a game nor a browser we start,
// while what the user set, and what a caller asks for, still does. The setup changes the
// process environment, so it runs in a child of its own before any thread exists there.
TEST(SetOwnEnvironment, OurEntriesStayWithUsAndTheUsersPassOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    ::setenv("TALMORA_TEST_USERS", "mine", 1);
    ::unsetenv("TALMORA_TEST_OWN");
    ::unsetenv("TALMORA_TEST_GIVEN");
    SetOwnEnvironment({{"TALMORA_TEST_OWN", "1"},
                       {"TALMORA_TEST_USERS", "ours"},
                       {"TALMORA_TEST_GIVEN", "1"}});
    const char* own = std::getenv("TALMORA_TEST_OWN");
    const char* users = std::getenv("TALMORA_TEST_USERS");
    if (own == nullptr || std::string_view(own) != "1") return 10;
    if (users == nullptr || std::string_view(users) != "mine") return 11;
    auto pid = Spawn({.Program = "/bin/sh",
                      .Args = {"-c",
                               "test -z \"${TALMORA_TEST_OWN+set}\" && "
                               "test \"$TALMORA_TEST_USERS\" = mine && "
                               "test \"$TALMORA_TEST_GIVEN\" = caller"},
                      .Env = {"TALMORA_TEST_GIVEN=caller"}});
    if (!pid) return 12;
    auto status = WaitChild(*pid);
    return status && !status->Signaled ? status->Code : 13;
  };
  EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
}

TEST(SetCloseOnExec, MarksADescriptor) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  EXPECT_FALSE(testing::IsCloseOnExec(ends[0]));
  ASSERT_TRUE(SetCloseOnExec(ends[0]));
  EXPECT_TRUE(testing::IsCloseOnExec(ends[0]));
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_FALSE(SetCloseOnExec(ends[0]));  // closed now
}

TEST(WaitForProcessExit, ReturnsAtOnceForAProcessThatIsGone) {
  auto pid = Spawn({.Program = "/bin/true"});
  ASSERT_TRUE(pid.has_value());
  ASSERT_TRUE(WaitChild(*pid).has_value());
  const auto start = Clock::now();
  WaitForProcessExit(*pid, 15s);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(WaitForProcessExit, WaitsForALiveProcessToEnd) {
  auto pid = Spawn({.Program = "/bin/sleep", .Args = {"1"}});
  ASSERT_TRUE(pid.has_value());
  const auto start = Clock::now();
  WaitForProcessExit(*pid, 15s);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 800ms);
  EXPECT_LT(waited, 10s);
  ASSERT_TRUE(WaitChild(*pid).has_value());
}

TEST(WaitForProcessExit, GivesUpAfterTheTimeout) {
  auto pid = Spawn({.Program = "/bin/sleep", .Args = {"30"}});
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
