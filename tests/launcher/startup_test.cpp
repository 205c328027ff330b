#include "launcher/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace talmora::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ResolveGameDir, RelativeIsMadeAbsoluteAgainstTheWorkingFolder) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(resolveGameDir("game"), cwd + "/game");
  EXPECT_EQ(resolveGameDir("./a/../game/"), cwd + "/game");
  EXPECT_EQ(resolveGameDir("/opt/Talmora Online"), "/opt/Talmora Online");
  EXPECT_EQ(resolveGameDir("/opt//talmora/."), "/opt/talmora");
}

TEST(ResolveGameDir, EmptyIsTheExecutablesFolder) {
  EXPECT_EQ(resolveGameDir(""), fs::canonical("/proc/self/exe").parent_path().string());
}

TEST(OpenLogger, WritesLinesAtTheChosenLevelAndStopsAfterClose) {
  talmora::testing::TempDir dir;
  {
    auto [log, close] = openLogger(dir.Path().string(), false);
    log.Debug("hidden");
    log.Info("shown", {{"k", "v"}});
    close();
    log.Info("after close");
    close();
  }
  const std::string text = dir.Read("Log/talmora-launcher.log");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find(" level=INFO msg=shown k=v\n"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);

  auto [debugLog, closeDebug] = openLogger(dir.Path().string(), true);
  debugLog.Debug("verbose");
  closeDebug();
  EXPECT_NE(dir.Read("Log/talmora-launcher.log").find("level=DEBUG msg=verbose"),
            std::string::npos);
}

TEST(OpenLogger, UnusableFolderDiscardsEverything) {
  talmora::testing::TempDir dir;
  dir.Write("Log", "not a folder");
  auto [log, close] = openLogger(dir.Path().string(), true);
  log.Error("nowhere");
  close();
  EXPECT_EQ(dir.Read("Log"), "not a folder");
}

TEST(KeepAlive, TrueWhileAGameRunsOrARelayConnectionIsOpen) {
  std::atomic<int64_t> games{0}, relay{0};
  auto test = keepAliveTest([&] { return games.load(); }, [&] { return relay.load(); });
  EXPECT_FALSE(test());
  games = 1;
  EXPECT_TRUE(test());
  games = 0;
  relay = 2;
  EXPECT_TRUE(test());
  relay = 0;
  EXPECT_FALSE(test());
  EXPECT_FALSE(keepAliveTest({}, {})());  // absent counters read 0
}

TEST(WaitGamesAndRelay, FirstGamesThenRelayIdleInARow) {
  std::atomic<int64_t> games{1}, relay{1};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_TRUE(waitGamesAndRelay(
        core::Context::Background(), [&] { return games.load(); }, [&] { return relay.load(); },
        300ms));
    done = true;
  });
  std::this_thread::sleep_for(150ms);
  relay = 0;  // idle relay does not count while a game runs
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(done.load());
  games = 0;
  std::this_thread::sleep_for(150ms);
  relay = 1;  // a connection in between starts the idle time again
  std::this_thread::sleep_for(250ms);
  relay = 0;
  const auto idleFrom = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(done.load());
  waiter.join();
  EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, 300ms);
}

TEST(WaitGamesAndRelay, FalseWhenTheContextEnds) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  EXPECT_FALSE(waitGamesAndRelay(
      ctx, [] { return 1; }, {}, 10s));
  canceller.join();
  EXPECT_FALSE(waitGamesAndRelay(
      ctx, {}, [] { return 1; }, 10s));
}

TEST(Window, CloseHidesWhileKeptAliveAndStartsTheWaiterOnce) {
  Window window;
  std::atomic<bool> alive{true};
  std::atomic<int> waiters{0};
  window.keepAlive = [&] { return alive.load(); };
  window.onHidden = [&] { ++waiters; };
  window.Close();
  window.Close();
  EXPECT_FALSE(window.IsVisible());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waiters.load(), 1);
  // Quit closes it even though keepAlive still holds; runWindow returns at once.
  window.Quit();
  window.Quit();
  EXPECT_TRUE(runWindow(core::Context::Background(), window, false).has_value());
}

TEST(Window, RunWindowBlocksUntilQuitFromAnotherThread) {
  Window window;
  EXPECT_TRUE(window.IsVisible());
  std::atomic<bool> returned{false};
  std::thread ui([&] {
    EXPECT_TRUE(runWindow(core::Context::Background(), window, false).has_value());
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  window.Quit();
  ui.join();
  EXPECT_TRUE(returned.load());
  Window closed;
  closed.Close();  // no keepAlive: closes for good
  EXPECT_TRUE(runWindow(core::Context::Background(), closed, false).has_value());
}

// A Services record with just what the callbacks use, logging into a string.
struct Fixture {
  std::mutex mu;
  std::string lines;
  Services s;
  Fixture() {
    s.log = core::Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines += std::string(line.substr(line.find(" level=") + 1));
        },
        core::Level::Info);
    s.window = std::make_shared<Window>();
    std::tie(s.mainCtx, s.cancelMain) = core::WithCancel(core::Context::Background());
  }
  std::string Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(HiddenWindowWaiter, QuitsTheWindowWhenDone) {
  Fixture f;
  f.s.waitUntilDone = [](const core::Context&) { return true; };
  hiddenWindowWaiter(f.s)();
  EXPECT_EQ(f.Lines(),
            "level=INFO msg=\"window hidden; waiting for games and relay connections to finish\"\n"
            "level=INFO msg=\"all games exited and relay idle, quitting\"\n");
  EXPECT_TRUE(runWindow(core::Context::Background(), *f.s.window, false).has_value());
}

TEST(HiddenWindowWaiter, DoesNothingWhenTheMainContextEnds) {
  Fixture f;
  f.s.waitUntilDone = [](const core::Context& ctx) {
    ctx.Wait();
    return false;
  };
  f.s.cancelMain();
  hiddenWindowWaiter(f.s)();
  EXPECT_EQ(
      f.Lines(),
      "level=INFO msg=\"window hidden; waiting for games and relay connections to finish\"\n");
}

TEST(RestartCallback, FailedRelaunchIsLoggedAndTheWindowQuitsAnyway) {
  // Without a display the information box goes to standard error instead of waiting.
  std::optional<std::string> display;
  if (const char* v = std::getenv("DISPLAY")) display = v;
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Fixture f;
  f.s.selfExe = "";  // the executable path was not found
  f.s.gameDir = "/";
  ::testing::internal::CaptureStderr();
  restartCallback(f.s)();
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (display) setenv("DISPLAY", display->c_str(), 1);
  EXPECT_EQ(err, "Talmora Online: The launcher was updated. Please start it again.\n");
  const std::string lines = f.Lines();
  EXPECT_TRUE(
      lines.starts_with("level=INFO msg=\"launcher updated itself, relaunching\"\n"
                        "level=ERROR msg=\"relaunch failed\" err="))
      << lines;
  EXPECT_TRUE(runWindow(core::Context::Background(), *f.s.window, false).has_value());
}

}  // namespace
}  // namespace talmora::launcher
