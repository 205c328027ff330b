/*
 * Tests the startup helpers the launcher's main path is built from. These cover resolving the game
 * folder, opening the logger, the keep-alive test, the waiter for a hidden window, the restart
 * callback and stop-signal routing. Each callback is built from a logger, a shared Window and a
 * context, and runs later. The tests call them directly and read back the log lines and the
 * window's Quitting state.
 */
#include "launcher/startup.h"

#include "launcher/logfile.h"
#include "launcher/shutdown_wait.h"
#include "launcher/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.h"

namespace talmora::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A relative path is joined to the working folder and normalised, removing "." and ".." steps,
// doubled slashes and a trailing slash. An absolute path is only normalised.
TEST(ResolveGameDir, RelativeIsMadeAbsoluteAgainstTheWorkingFolder) {
  const std::string cwd = fs::current_path().string();
  EXPECT_EQ(resolveGameDir("game"), cwd + "/game");
  EXPECT_EQ(resolveGameDir("./a/../game/"), cwd + "/game");
  EXPECT_EQ(resolveGameDir("/opt/Talmora Online"), "/opt/Talmora Online");
  EXPECT_EQ(resolveGameDir("/opt//talmora/."), "/opt/talmora");
}

TEST(ResolveGameDir, EmptyIsTheExecutablesFolder) {
  // An empty folder means the folder of the running executable, with symbolic links resolved.
  EXPECT_EQ(resolveGameDir(""), fs::canonical("/proc/self/exe").parent_path().string());
}

// openLogger returns the logger and a close function. Debug lines are dropped unless debug is set,
// lines logged after close are dropped, and close may be called a second time.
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

// When Log is a file, the logger still accepts calls but writes nowhere, and the file is left
// unchanged.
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
  // The predicate reads both counters on every call and is true while either one is non-zero.
  auto test = keepAliveTest([&] { return games.load(); }, [&] { return relay.load(); });
  EXPECT_FALSE(test());
  games = 1;
  EXPECT_TRUE(test());
  games = 0;
  relay = 2;
  EXPECT_TRUE(test());
  relay = 0;
  EXPECT_FALSE(test());
  // Empty counter functions count as zero.
  EXPECT_FALSE(keepAliveTest({}, {})());  // absent counters read 0
}

// What the callbacks use, logging into a string.
struct Fixture {
  std::mutex mu;
  std::string lines;
  core::Logger log;
  std::shared_ptr<Window> window = std::make_shared<Window>();
  core::Context mainCtx = core::Context::Background();
  core::CancelFunc cancelMain;
  // Each line is kept from " level=" onward, dropping the timestamp so lines compare exactly. The
  // mutex guards lines against logging from other threads.
  Fixture() {
    log = core::Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines += std::string(line.substr(line.find(" level=") + 1));
        },
        core::Level::Info);
    // mainCtx is replaced by a cancellable context, so a test can end it through cancelMain.
    std::tie(mainCtx, cancelMain) = core::WithCancel(core::Context::Background());
  }
  std::string Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

TEST(HiddenWindowWaiter, QuitsTheWindowWhenDone) {
  Fixture f;
  // With a wait that reports completion at once, the returned callable logs both lines and tells
  // the window to quit.
  hiddenWindowWaiter(f.log, f.window, f.mainCtx, [](const core::Context&) { return true; })();
  EXPECT_EQ(f.Lines(),
            "level=INFO msg=\"window hidden; waiting for games and relay connections to finish\"\n"
            "level=INFO msg=\"all games exited and relay idle, quitting\"\n");
  EXPECT_TRUE(f.window->Quitting());
}

TEST(HiddenWindowWaiter, DoesNothingWhenTheMainContextEnds) {
  Fixture f;
  f.cancelMain();
  // When the wait returns false after the context has ended, the waiter logs only its first line
  // and leaves the window alone.
  hiddenWindowWaiter(f.log, f.window, f.mainCtx, [](const core::Context& ctx) {
    ctx.Wait();
    return false;
  })();
  EXPECT_EQ(
      f.Lines(),
      "level=INFO msg=\"window hidden; waiting for games and relay connections to finish\"\n");
  EXPECT_FALSE(f.window->Quitting());
}

TEST(RestartCallback, FailedRelaunchIsLoggedAndTheWindowQuitsAnyway) {
  // Without a display the information box goes to standard error instead of waiting.
  std::optional<std::string> display;
  if (const char* v = std::getenv("DISPLAY")) display = v;
  // Both display variables are cleared so the information box falls back to standard error.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Fixture f;
  ::testing::internal::CaptureStderr();
  // The executable path was not found.
  restartCallback(f.log, f.window, "", "/")();
  const std::string err = ::testing::internal::GetCapturedStderr();
  if (display) setenv("DISPLAY", display->c_str(), 1);
  EXPECT_EQ(err, "Talmora Online: The launcher was updated. Please start it again.\n");
  const std::string lines = f.Lines();
  EXPECT_TRUE(
      lines.starts_with("level=INFO msg=\"launcher updated itself, relaunching\"\n"
                        "level=ERROR msg=\"relaunch failed\" err="))
      << lines;
  // The window is told to quit even after the relaunch error has been logged.
  EXPECT_TRUE(f.window->Quitting());
}

// Each case runs in a child of its own: the signal handlers are the whole process's.
// While the window lives a stop signal quits it, so shutdown runs; once the window could
// not be made it ends the process, or the error box would outlive every stop signal.
TEST(StopSignals, QuitTheWindowWhileItLivesAndEndTheProcessOnceItCouldNotBeMade) {
  // The threadsafe style runs each death test in a freshly started copy of the test binary instead
  // of forking the current process with its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto signalled = [](bool windowFailed) {
    // Stop signals are caught, deferred and then routed to the window. With windowFailed,
    // endOnStopSignals makes the same SIGTERM end the process instead.
    catchStopSignals();
    deferStopSignals();
    Window window;
    routeStopSignalsTo(&window);
    if (windowFailed) endOnStopSignals();
    raise(SIGTERM);
    // The signal is handled on the watcher thread; give up after a while.
    for (int i = 0; i < 2000 && !window.Quitting(); ++i) std::this_thread::sleep_for(10ms);
    // _Exit ends at once, without running destructors: 3 when the window was told to quit, 4
    // otherwise.
    std::_Exit(window.Quitting() ? 3 : 4);
  };
  EXPECT_EXIT(signalled(false), ::testing::ExitedWithCode(3), "");
  // After endOnStopSignals the child dies from SIGTERM itself, so neither exit code is reached.
  EXPECT_EXIT(signalled(true), ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace talmora::launcher
