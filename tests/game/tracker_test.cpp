/*
 * Runs a copied test binary as the game and checks what the tracker counts and logs. LogLines
 * gathers every log line into one shared state behind a mutex and a condition variable, so a test
 * can block until enough matching lines arrive. TrackerTest builds a Tracker on that logger with a
 * 5 ms poll interval. Tests start games with Start and release each child by writing the file it
 * waits for. They then wait through WaitNone under a 60-second limit before checking counts, exit
 * reasons, sessions, working folder and environment.
 */
#include "game/tracker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "support/temp_dir.h"

namespace talmora::game {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards the tests against hanging; no assertion depends on it.
constexpr auto patience = 60s;

// Log lines that the waiters write from their own threads. Shared, so that a waiter
// finishing after the test cannot write into freed memory.
class LogLines {
 public:
  // The state sits behind a shared_ptr, so each sink lambda keeps its own reference and outlives
  // this object.
  LogLines() : state_(std::make_shared<State>()) {}

  core::Logger Logger() const {
    return core::Logger::ToSink(
        [state = state_](std::string_view line) {
          std::lock_guard lock(state->mu);
          state->lines.emplace_back(line);
          state->changed.notify_all();
        },
        core::Level::Debug);
  }

  // Waits until `count` lines contain `text`; gives all lines.
  std::vector<std::string> WaitFor(const std::string& text, size_t count = 1) const {
    // When patience runs out, the predicate is still false but the lines are returned anyway, so
    // the caller's assertions fail instead of hanging.
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, patience, [&] { return matching(text) >= count; });
    return state_->lines;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mu;  // Guards lines.
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  // Counts lines that contain the text, not occurrences: a line holding it twice counts once. Call
  // it only with mu held.
  size_t matching(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : state_->lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::shared_ptr<State> state_;
};

class TrackerTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (dir_, log_, tracker_), so log_ already exists when
  // tracker_ takes its logger; reordering them would break this.
  TrackerTest() : tracker_(log_.Logger()) { tracker_.SetPollInterval(5ms); }

  // The stand-in game, copied into its own folder the way Talmora.exe sits in the game folder.
  std::string InstallGame() {
    // Tests compare the logged path and the child's working folder against this exact location.
    const fs::path exe = dir_.Path() / "game" / "Talmora.exe";
    fs::create_directories(exe.parent_path());
    fs::copy_file(TALMORA_TEST_CHILD, exe, fs::copy_options::overwrite_existing);
    return exe.string();
  }

  bool WaitNone() {
    // WaitNone returns false if games are still running when the 60-second context ends.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), patience);
    return tracker_.WaitNone(ctx);
  }

  testing::TempDir dir_;
  LogLines log_;
  Tracker tracker_;
};

// Two games waiting on the same file both count until it appears, and each exit is logged; the
// first line must be the first start, with its path and pid.
TEST_F(TrackerTest, CountsEveryGameUntilItEnds) {
  const std::string game = InstallGame();
  const std::string release = dir_ / "release";
  auto first = tracker_.Start(game, {"wait", release});
  auto second = tracker_.Start(game, {"wait", release});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(tracker_.Running(), 2);
  dir_.Write("release", "");
  EXPECT_TRUE(WaitNone());
  EXPECT_EQ(tracker_.Running(), 0);
  const auto lines = log_.WaitFor("msg=\"game exited\"", 2);
  EXPECT_NE(lines[0].find("msg=\"game started\" path=" + game + " pid=" + std::to_string(*first)),
            std::string::npos)
      << lines[0];
}

// A Ctrl-C or a hang-up of the terminal that started the launcher must not reach a game:
// each game runs in a session of its own.
TEST_F(TrackerTest, AGameRunsInASessionOfItsOwn) {
  const std::string game = InstallGame();
  auto pid = tracker_.Start(game, {"wait", dir_ / "release"});
  ASSERT_TRUE(pid) << pid.error().Message();
  // Field 6 of /proc/<pid>/stat, after the parenthesised name.
  std::ifstream in("/proc/" + std::to_string(*pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  // A session id equals the pid only for a session leader.
  EXPECT_EQ(session, *pid) << stat;
  // getsid(0) is this test's own session, which the game must not share.
  EXPECT_NE(session, static_cast<long>(getsid(0)));
  EXPECT_EQ(group, *pid) << "its own process group too";
  dir_.Write("release", "");
  EXPECT_TRUE(WaitNone());
}

// Cases run one after another on one tracker: exit 0 logs err=<nil>, and a nonzero code N logs
// "exit status N", up to 255.
TEST_F(TrackerTest, ExitIsLoggedWithTheEndState) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"exit", "0"}, "err=<nil>"},
      {{"exit", "3"}, "err=\"exit status 3\""},
      {{"exit", "255"}, "err=\"exit status 255\""},
  };
  const std::string game = InstallGame();
  for (const Case& c : cases) {
    auto pid = tracker_.Start(game, c.args);
    ASSERT_TRUE(pid) << pid.error().Message();
    // The trailing space stops pid 12 from matching a line for pid 123.
    const std::string exited = "msg=\"game exited\" pid=" + std::to_string(*pid) + " ";
    const auto lines = log_.WaitFor(exited);
    // Lines from earlier cases are still held, so the line for this pid is searched for rather
    // than taken from the end.
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(exited) != std::string::npos;
    });
    ASSERT_NE(line, lines.end());
    EXPECT_NE(line->find(exited + c.err), std::string::npos) << *line;
  }
}

// A SIGKILL sent from outside is logged as "signal: killed" and still lowers the count to zero.
TEST_F(TrackerTest, KilledGameIsLoggedWithTheSignal) {
  const std::string game = InstallGame();
  auto pid = tracker_.Start(game, {"wait", dir_ / "never"});
  ASSERT_TRUE(pid) << pid.error().Message();
  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  const auto lines = log_.WaitFor("msg=\"game exited\"");
  EXPECT_NE(lines.back().find("err=\"signal: killed\""), std::string::npos) << lines.back();
  EXPECT_EQ(tracker_.Running(), 0);
}

TEST_F(TrackerTest, MissingExecutableFailsWithoutLogOrCount) {
  const std::string game = InstallGame();
  const std::string release = dir_ / "release";
  ASSERT_TRUE(tracker_.Start(game, {"wait", release}));
  // Waiting for the start line first makes the later check of exactly one log line exact.
  log_.WaitFor("game started");

  auto pid = tracker_.Start(dir_ / "game/Missing.exe", {});
  ASSERT_FALSE(pid);
  EXPECT_TRUE(core::IsNotExist(pid.error())) << pid.error().Message();
  EXPECT_NE(pid.error().Message().find("Missing.exe"), std::string::npos);
  EXPECT_EQ(tracker_.Running(), 1);
  // Only the first game's start line: that game is still waiting, and the failed start logged
  // nothing.
  EXPECT_EQ(log_.Lines().size(), 1u);

  dir_.Write("release", "");
  EXPECT_TRUE(WaitNone());
}

// Extra "NAME=value" entries given to the Tracker override inherited variables and add new ones.
// The game runs in its executable's folder.
TEST_F(TrackerTest, GameRunsInItsOwnFolderWithTheExtraEnvironment) {
  const std::string game = InstallGame();
  setenv("TALMORA_TEST_INHERITED", "inherited", 1);
  setenv("TALMORA_TEST_OVERRIDDEN", "inherited", 1);
  Tracker tracker(log_.Logger(), {"TALMORA_TEST_OVERRIDDEN=from tracker", "TALMORA_TEST_NEW=new"});
  // A relative path is taken against our own folder, which is not the game's.
  const fs::path ownFolder = fs::current_path();
  // The working folder is process-wide, so it is restored right after Start.
  fs::current_path(dir_.Path());
  auto pid = tracker.Start("game/../game/Talmora.exe",
                           {"report", dir_ / "report", "TALMORA_TEST_INHERITED",
                            "TALMORA_TEST_OVERRIDDEN", "TALMORA_TEST_NEW"});
  fs::current_path(ownFolder);
  ASSERT_TRUE(pid) << pid.error().Message();
  log_.WaitFor("msg=\"game exited\"");
  // The report holds the child's working folder, then each variable's value in argument order.
  EXPECT_EQ(dir_.Read("report"),
            (dir_.Path() / "game").string() + "\ninherited\nfrom tracker\nnew\n");
  // The relative path containing ".." is logged as the absolute, normalised path InstallGame
  // returned.
  EXPECT_NE(log_.Lines()[0].find("path=" + game + " "), std::string::npos) << log_.Lines()[0];
}

// With no game running, WaitNone returns true even though the context was cancelled first.
TEST_F(TrackerTest, WaitNoneWithNothingRunningIsTrueAtOnce) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  EXPECT_TRUE(tracker_.WaitNone(ctx));
}

TEST_F(TrackerTest, WaitNoneIsFalseWhenTheContextEndsFirst) {
  const std::string game = InstallGame();
  ASSERT_TRUE(tracker_.Start(game, {"wait", dir_ / "release"}));
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The jthread cancels from another thread and is joined at scope end; WaitNone must return false
  // while a game still runs.
  std::jthread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(tracker_.WaitNone(ctx));
  dir_.Write("release", "");
  // Releasing and waiting keeps the child from outliving the test.
  EXPECT_TRUE(WaitNone());
}

// The tracker is destroyed while its game runs; the exit is still logged later through the shared
// LogLines state.
TEST_F(TrackerTest, WaiterOutlivesTheTracker) {
  const std::string game = InstallGame();
  {
    Tracker shortLived(log_.Logger());
    ASSERT_TRUE(shortLived.Start(game, {"wait", dir_ / "release"}));
  }
  dir_.Write("release", "");
  const auto lines = log_.WaitFor("msg=\"game exited\"");
  EXPECT_NE(lines.back().find("err=<nil>"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace talmora::game
