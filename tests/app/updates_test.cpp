/*
 * Tests the update session's state machine with FakeRunner in place of the engine. A session goes
 * from idle to checking when Start is called, to updating on the first progress report, and then
 * to one terminal phase chosen from the run's outcome. The tests also cover how each error class
 * maps to a phase, a message, CanPlay and CanRetry, and the JSON key order and log lines. They
 * check that concurrent Starts begin one run, that Pause works only while bytes move, and how the
 * restart callback, thread start failures and thrown exceptions are handled.
 */
#include "app/updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/thread_start.h"

namespace talmora::app {
namespace {

using namespace std::chrono_literals;

// The engine seam: each run records its context and progress callback, optionally waits
// until the test releases it, then returns the outcome the test chose.
class FakeRunner : public UpdateRunner {
 public:
  // Counts the call and records the context and progress callback under mu_, wakes AwaitCalls,
  // then blocks while Hold is set until Release is called.
  RunOutcome Run(const core::Context& ctx, const patcher::ProgressFunc& progress) override {
    std::unique_lock lock(mu_);
    ++calls_;
    ctx_ = ctx;
    progress_ = progress;
    started_.notify_all();
    released_.wait(lock, [&] { return !hold_ || release_; });
    // Resetting release_ means each Release lets exactly one Run through while hold_ stays set; a
    // second run in the same test waits for a second Release.
    release_ = false;
    if (body_) {
      // The body is copied and the lock dropped before calling it, so a body that blocks on ctx
      // leaves Report, Calls and AwaitCalls usable.
      auto body = body_;
      lock.unlock();
      return body(ctx);
    }
    return outcome_;
  }

  // With no error given, the run ends in success with this result.
  void Returns(patcher::Result result, std::optional<core::Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    outcome_ = {result, std::move(err)};
  }
  void Does(std::function<RunOutcome(const core::Context&)> body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }
  // Holding is never switched off: once set, every later Run waits for its own Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    release_ = true;
    released_.notify_all();
  }
  // Waits until Run has been entered `n` times in all.
  void AwaitCalls(int n) {
    std::unique_lock lock(mu_);
    // Bounded at 10 s so a run that never starts fails the test instead of hanging it.
    ASSERT_TRUE(started_.wait_for(lock, 10s, [&] { return calls_ >= n; }));
  }
  void Report(const patcher::Progress& p) {
    // The callback is copied under the lock and called without it, so the session's handler does
    // not run while mu_ is held. The assert fails if no Run has recorded a callback yet.
    patcher::ProgressFunc fn;
    {
      std::lock_guard lock(mu_);
      fn = progress_;
    }
    ASSERT_TRUE(fn);
    fn(p);
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // mu_ guards every field below. started_ is signalled on each entry to Run, and released_ on
  // each Release.
  std::mutex mu_;
  std::condition_variable started_, released_;
  int calls_ = 0;
  bool hold_ = false, release_ = false;
  std::optional<core::Context> ctx_;
  patcher::ProgressFunc progress_;
  RunOutcome outcome_;
  std::function<RunOutcome(const core::Context&)> body_;
};

// Log lines without their time field.
class Records {
 public:
  core::Logger Logger() {
    // Captures at Debug level so every record is kept. Everything before " level=" is cut off, so
    // "time=… level=INFO msg=x" becomes "level=INFO msg=x"; a line without " level=" is kept
    // whole, since npos + 1 is 0.
    return core::Logger::ToSink(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          std::string s(line);
          s = s.substr(s.find(" level=") + 1);
          if (!s.empty() && s.back() == '\n') s.pop_back();
          lines_.push_back(s);
        },
        core::Level::Debug);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// runner_ is shared by every session a test makes, so a test can set outcomes before or between
// runs.
class UpdatesTest : public ::testing::Test {
 protected:
  std::shared_ptr<Updates> make(std::function<void()> onRestart = {}) {
    return Updates::NewUpdates(runner_, records_.Logger(), std::move(onRestart));
  }
  // Starts one run and waits until it has ended.
  UpdateState runOnce(Updates& u) {
    EXPECT_TRUE(u.Start(core::Context::Background()));
    u.Wait();
    return u.State();
  }

  std::shared_ptr<FakeRunner> runner_ = std::make_shared<FakeRunner>();
  Records records_;
};

// Every terminal phase clears the progress counters, the package and the current file, but keeps
// Build.
void expectFinalCountersCleared(const UpdateState& st) {
  EXPECT_EQ(st.FilesDone, 0);
  EXPECT_EQ(st.FilesTotal, 0);
  EXPECT_EQ(st.BytesDone, 0);
  EXPECT_EQ(st.BytesTotal, 0);
  EXPECT_FALSE(st.Verifying);
  EXPECT_EQ(st.Package, "");
  EXPECT_EQ(st.Current, "");
}

TEST_F(UpdatesTest, NewSessionIsIdleAndStartsNothing) {
  auto u = make();
  const UpdateState st = u->State();
  EXPECT_EQ(st.Phase, "idle");
  EXPECT_FALSE(u->CanPlay());
  // The key order is fixed, and there is no "error" key while the message is empty.
  EXPECT_EQ(st.ToJson().dump(),
            R"({"phase":"idle","build":0,"verifying":false,"package":"","filesDone":0,)"
            R"("filesTotal":0,"bytesDone":0,"bytesTotal":0,"current":"","canPlay":false,)"
            R"("canRetry":false})");
  EXPECT_EQ(runner_->Calls(), 0);
  u->Wait();  // nothing started: returns at once
}

// The phase stays "checking" from Start until the engine's first progress report.
TEST_F(UpdatesTest, CheckingWhileTheRunHasNotReported) {
  runner_->Hold();
  auto u = make();
  ASSERT_TRUE(u->Start(core::Context::Background()));
  runner_->AwaitCalls(1);
  const UpdateState st = u->State();
  EXPECT_EQ(st.Phase, "checking");
  EXPECT_FALSE(st.CanPlay);
  EXPECT_FALSE(st.CanRetry);
  EXPECT_EQ(st.Error, "");
  runner_->Release();
  u->Wait();
}

TEST_F(UpdatesTest, UpdatingMirrorsEachProgressReport) {
  runner_->Hold();
  auto u = make();
  ASSERT_TRUE(u->Start(core::Context::Background()));
  runner_->AwaitCalls(1);
  struct Case {
    patcher::Progress report;
    bool verifying;
    std::string package;
  };
  // Every engine phase shows as "updating". Package comes only from the two package phases, with
  // "download" or "install", and Verifying only from "verifying".
  const Case cases[] = {
      {{"package-download", 0, 0, 1024, 4096, ""}, false, "download"},
      {{"package-install", 3, 10, 500, 900, "data/a.pak"}, false, "install"},
      {{"verifying", 7, 12, 0, 0, "bin/Talmora.exe"}, true, ""},
      {{"downloading", 1, 2, 300, 600, "data/b.pak"}, false, ""},
  };
  for (const Case& c : cases) {
    runner_->Report(c.report);
    const UpdateState st = u->State();
    EXPECT_EQ(st.Phase, "updating") << c.report.Phase;
    EXPECT_EQ(st.Verifying, c.verifying) << c.report.Phase;
    EXPECT_EQ(st.Package, c.package) << c.report.Phase;
    EXPECT_EQ(st.FilesDone, c.report.FilesDone);
    EXPECT_EQ(st.FilesTotal, c.report.FilesTotal);
    EXPECT_EQ(st.BytesDone, c.report.BytesDone);
    EXPECT_EQ(st.BytesTotal, c.report.BytesTotal);
    EXPECT_EQ(st.Current, c.report.Current);
    EXPECT_FALSE(st.CanPlay);
    EXPECT_FALSE(st.CanRetry);
    EXPECT_EQ(st.Error, "");
  }
  runner_->Release();
  u->Wait();
}

TEST_F(UpdatesTest, SuccessIsUpToDateWithoutErrorKey) {
  runner_->Returns({.Build = 42, .FilesUpdated = 3});
  auto u = make();
  const UpdateState st = runOnce(*u);
  EXPECT_EQ(st.Phase, "uptodate");
  EXPECT_EQ(st.Build, 42);
  EXPECT_TRUE(st.CanPlay);
  EXPECT_TRUE(u->CanPlay());
  EXPECT_FALSE(st.CanRetry);
  expectFinalCountersCleared(st);
  const auto json = st.ToJson();
  EXPECT_FALSE(json.contains("error"));
  EXPECT_EQ(json.dump(),
            R"({"phase":"uptodate","build":42,"verifying":false,"package":"","filesDone":0,)"
            R"("filesTotal":0,"bytesDone":0,"bytesTotal":0,"current":"","canPlay":true,)"
            R"("canRetry":false})");
  EXPECT_EQ(records_.Lines(),
            std::vector<std::string>{
                R"(level=INFO msg="update finished" phase=uptodate build=42 files=3)"});
}

// Classification looks through wrapped causes. ErrNotConfigured wins over ErrUnreachable, and
// ErrUnreachable wins over ErrCorrupt. A deadline counts as offline, while a cancellation counts
// as failed. Offline and notconfigured keep the game playable and show fixed text. Invalid and
// failed block play and prefix the error's own message with "Update rejected: " or "Update failed:
// ".
TEST_F(UpdatesTest, FinalPhaseOfEachErrorClass) {
  const core::Error notFound = core::Error::New("not found on the update server");
  const core::Error status404 = core::Error::New("HTTP 404 Not Found");
  const core::Error os = core::OsError("rename", "/g/Talmora.exe.tatmp", EACCES);
  struct Case {
    std::string name;
    core::Error err;
    std::string phase;
    bool canPlay, canRetry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not configured", patcher::ErrNotConfigured, "notconfigured", true, false,
       "Updates not configured"},
      {"unreachable", core::Errorf("fetch manifest.json: {}", patcher::ErrUnreachable), "offline",
       true, true, "Could not check for updates"},
      {"404 with two causes",
       core::Error::Wrap("fetch manifest.json: HTTP 404",
                         {core::Errorf("{}", patcher::ErrUnreachable), notFound}),
       "offline", true, true, "Could not check for updates"},
      {"deadline", core::ErrDeadlineExceeded, "offline", true, true, "Could not check for updates"},
      {"not configured before unreachable",
       core::Error::Wrap("both", {patcher::ErrUnreachable, patcher::ErrNotConfigured}),
       "notconfigured", true, false, "Updates not configured"},
      {"invalid manifest", core::Errorf("verify manifest.json: {}", patcher::ErrInvalidManifest),
       "invalid", false, true, "Update rejected: verify manifest.json: invalid update manifest"},
      {"rollback", patcher::ErrRollback, "invalid", false, true,
       "Update rejected: update manifest is older than the installed build"},
      {"corrupt", core::Errorf("data/a.pak: {}", patcher::ErrCorrupt), "invalid", false, true,
       "Update rejected: data/a.pak: downloaded file does not match its signed hash"},
      {"unreachable before corrupt",
       core::Error::Wrap("both", {patcher::ErrCorrupt, status404, patcher::ErrUnreachable}),
       "offline", true, true, "Could not check for updates"},
      {"disk space", core::Errorf("base package: {}", patcher::ErrDiskSpace), "failed", false, true,
       "Update failed: base package: not enough free disk space"},
      {"locked", patcher::NewLockedError("Talmora.exe", os), "failed", false, true,
       "Update failed: cannot update Talmora.exe (is the game running? close it and retry): "
       "rename /g/Talmora.exe.tatmp: Permission denied"},
      {"canceled", core::ErrCanceled, "failed", false, true, "Update failed: context canceled"},
      {"anything else", core::Error::New("mkdir /g/.talmora: read-only file system"), "failed",
       false, true, "Update failed: mkdir /g/.talmora: read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Records per case, so the expected single line comes from this case's run alone.
    Records records;
    auto u = Updates::NewUpdates(runner_, records.Logger(), {});
    runner_->Returns({.Build = 9}, c.err);
    const UpdateState st = runOnce(*u);
    EXPECT_EQ(st.Phase, c.phase);
    EXPECT_EQ(st.CanPlay, c.canPlay);
    EXPECT_EQ(u->CanPlay(), c.canPlay);
    EXPECT_EQ(st.CanRetry, c.canRetry);
    EXPECT_EQ(st.Error, c.error);
    EXPECT_EQ(st.Build, 9);
    expectFinalCountersCleared(st);
    EXPECT_EQ(st.ToJson().at("error"), c.error);
    // A run that does not complete logs one WARN line carrying the phase and the error formatted
    // by LogText.
    EXPECT_EQ(records.Lines(),
              std::vector<std::string>{"level=WARN msg=\"update did not complete\" phase=" +
                                       c.phase + " err=" + core::LogText(c.err.Message())});
  }
}

// A retry clears the old message and the retry flags while checking, but shows the previous build
// (17) until the new outcome replaces it with 18.
TEST_F(UpdatesTest, StartAfterOfflineClearsTheMessageAndKeepsTheBuild) {
  runner_->Returns({.Build = 17}, patcher::ErrUnreachable);
  auto u = make();
  ASSERT_EQ(runOnce(*u).Phase, "offline");
  runner_->Hold();
  ASSERT_TRUE(u->Start(core::Context::Background()));
  runner_->AwaitCalls(2);
  const UpdateState st = u->State();
  EXPECT_EQ(st.Phase, "checking");
  EXPECT_EQ(st.Error, "");
  EXPECT_FALSE(st.CanPlay);
  EXPECT_FALSE(st.CanRetry);
  EXPECT_EQ(st.Build, 17);
  runner_->Returns({.Build = 18});
  runner_->Release();
  u->Wait();
  EXPECT_EQ(u->State().Phase, "uptodate");
  EXPECT_EQ(u->State().Build, 18);
}

// The build always comes from the latest outcome, even on failure, so an empty result after a
// build-5 success shows 0.
TEST_F(UpdatesTest, FailureBeforeAManifestReportsBuildZero) {
  runner_->Returns({.Build = 5});
  auto u = make();
  ASSERT_EQ(runOnce(*u).Build, 5);
  runner_->Returns({}, patcher::ErrUnreachable);
  EXPECT_EQ(runOnce(*u).Build, 0);
}

// The restart callback runs once, on a thread other than the test's, after the session lock is
// released. It can therefore call State and sees "restarting".
TEST_F(UpdatesTest, RestartingCallsOnRestartOnceAfterTheLockIsReleased) {
  runner_->Returns({.Build = 3, .FilesUpdated = 1, .RestartRequired = true});
  std::atomic<int> restarts{0};
  std::string phaseSeen;
  std::thread::id restartThread;
  // Declared before make so the callback can capture it by reference and read the session's state.
  std::shared_ptr<Updates> u;
  u = make([&] {
    ++restarts;
    phaseSeen = u->State().Phase;  // would deadlock if the lock were still held
    restartThread = std::this_thread::get_id();
  });
  const UpdateState st = runOnce(*u);
  EXPECT_EQ(st.Phase, "restarting");
  EXPECT_FALSE(st.CanPlay);
  EXPECT_FALSE(st.CanRetry);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(phaseSeen, "restarting");
  EXPECT_NE(restartThread, std::this_thread::get_id());
  EXPECT_EQ(records_.Lines(),
            std::vector<std::string>{
                R"(level=INFO msg="update finished" phase=restarting build=3 files=1)"});

  // Terminal: Start refuses and nothing changes.
  EXPECT_FALSE(u->Start(core::Context::Background()));
  // The refused Start leaves the state exactly as the finished run left it.
  EXPECT_EQ(u->State(), st);
  EXPECT_EQ(runner_->Calls(), 1);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(UpdatesTest, RestartingWithoutCallbackIsFine) {
  runner_->Returns({.RestartRequired = true});
  auto u = make();
  EXPECT_EQ(runOnce(*u).Phase, "restarting");
}

// A run that needs a restart but also returns an error ends as "failed". The callback is not
// called, and Start is accepted again.
TEST_F(UpdatesTest, ReplacedLauncherThenFailureDoesNotRestart) {
  runner_->Returns({.Build = 3, .RestartRequired = true}, core::Error::New("disk full"));
  int restarts = 0;
  auto u = make([&] { ++restarts; });
  const UpdateState st = runOnce(*u);
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_EQ(st.Error, "Update failed: disk full");
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(u->Start(core::Context::Background()));
  u->Wait();
}

TEST_F(UpdatesTest, ConcurrentStartsBeginOneRun) {
  // Hold keeps the one accepted run going, so the later Start is also refused while it is active.
  runner_->Hold();
  auto u = make();
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (u->Start(core::Context::Background())) ++accepted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  runner_->AwaitCalls(1);
  EXPECT_FALSE(u->Start(core::Context::Background()));
  runner_->Release();
  u->Wait();
  EXPECT_EQ(runner_->Calls(), 1);
}

TEST_F(UpdatesTest, TwoQuickStartsRunOnce) {
  auto u = make();
  runner_->Hold();
  EXPECT_TRUE(u->Start(core::Context::Background()));
  EXPECT_FALSE(u->Start(core::Context::Background()));
  runner_->Release();
  u->Wait();
  EXPECT_EQ(runner_->Calls(), 1);
}

// Run receives the caller's context, so cancelling it ends the run with "context canceled" as a
// retryable failure.
TEST_F(UpdatesTest, TheContextReachesRunAndCancellationEndsInFailed) {
  runner_->Does([](const core::Context& ctx) -> RunOutcome {
    ctx.Wait();
    return {{}, ctx.Err()};
  });
  auto u = make();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ASSERT_TRUE(u->Start(ctx));
  runner_->AwaitCalls(1);
  EXPECT_EQ(u->State().Phase, "checking");
  cancel();
  u->Wait();
  const UpdateState st = u->State();
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_EQ(st.Error, "Update failed: context canceled");
  EXPECT_TRUE(st.CanRetry);
}

// Only the engine phases that move bytes can be paused; a pause ends the run through its
// context and shows "paused", which a new Start leaves again.
TEST_F(UpdatesTest, PauseStopsOnlyARunThatTransfers) {
  struct Case {
    std::string enginePhase;
    bool pauses;
  };
  // Only "downloading" and "package-download" can be paused; verifying and installing cannot.
  const Case cases[] = {{"verifying", false},
                        {"downloading", true},
                        {"package-download", true},
                        {"package-install", false}};
  // The fake run ends only when its context ends, whether through Pause or through the test's
  // cancel.
  runner_->Does([](const core::Context& ctx) -> RunOutcome {
    ctx.Wait();
    return {{.Build = 4}, ctx.Err()};
  });
  auto u = make();
  EXPECT_FALSE(u->Pause()) << "idle";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enginePhase);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    const int calls = runner_->Calls();
    ASSERT_TRUE(u->Start(ctx));
    runner_->AwaitCalls(calls + 1);
    // No pause is possible before the first progress report, while the session is still checking.
    EXPECT_FALSE(u->Pause()) << "checking";
    runner_->Report({.Phase = c.enginePhase, .FilesTotal = 2, .BytesTotal = 10});
    EXPECT_EQ(u->Pause(), c.pauses);
    // For phases that cannot pause, the test's own cancel ends the run instead, which yields
    // "failed".
    if (!c.pauses) cancel();
    u->Wait();
    const UpdateState st = u->State();
    if (c.pauses) {
      EXPECT_EQ(st.Phase, "paused");
      EXPECT_TRUE(st.CanRetry);
      EXPECT_FALSE(st.CanPlay);
      EXPECT_EQ(st.Error, "");
      EXPECT_EQ(st.Build, 4);
      expectFinalCountersCleared(st);
      // A pause logs at INFO, not WARN, with the cancellation as its error.
      EXPECT_EQ(records_.Lines().back(),
                "level=INFO msg=\"update paused\" phase=paused err=\"context canceled\"");
    } else {
      EXPECT_EQ(st.Phase, "failed") << "cancelled, not paused";
    }
    // Cancels the per-case context for the paused cases too, so nothing from one case carries into
    // the next.
    cancel();
  }
}

// When the run succeeds after a pause was requested, the outcome wins: the session is up to date,
// and a second Pause is refused while the first is still pending.
TEST_F(UpdatesTest, ARunThatSucceedsWhilePausingIsUpToDate) {
  runner_->Hold();
  runner_->Returns({.Build = 9});
  auto u = make();
  ASSERT_TRUE(u->Start(core::Context::Background()));
  runner_->AwaitCalls(1);
  runner_->Report({.Phase = "downloading", .FilesTotal = 1, .BytesTotal = 1});
  EXPECT_TRUE(u->Pause());
  EXPECT_FALSE(u->Pause()) << "already pausing";
  runner_->Release();
  u->Wait();
  EXPECT_EQ(u->State().Phase, "uptodate");
  EXPECT_TRUE(u->State().CanPlay);
}

// A context that runs past its deadline ends the run as "offline", not "failed".
TEST_F(UpdatesTest, DeadlineOfTheContextIsOffline) {
  runner_->Does([](const core::Context& ctx) -> RunOutcome {
    ctx.Wait();
    return {{}, ctx.Err()};
  });
  auto u = make();
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20ms);
  ASSERT_TRUE(u->Start(ctx));
  u->Wait();
  EXPECT_EQ(u->State().Phase, "offline");
  cancel();
}

TEST_F(UpdatesTest, WaitBlocksUntilTheRunEnds) {
  runner_->Hold();
  auto u = make();
  ASSERT_TRUE(u->Start(core::Context::Background()));
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    u->Wait();
    waited = true;
  });
  // After 50 ms with the run still held, Wait must not have returned.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waited.load());
  runner_->Release();
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(u->State().Phase, "uptodate");
}

TEST(UpdateStateJson, KeysInOrderAndErrorOnlyWhenSet) {
  // A build above the 32-bit range round-trips, the quotes in Current are escaped, and "error"
  // sits between "current" and "canPlay".
  UpdateState st{.Phase = "invalid",
                 .Build = 1234567890123,
                 .Verifying = true,
                 .Package = "install",
                 .FilesDone = 1,
                 .FilesTotal = 2,
                 .BytesDone = 3,
                 .BytesTotal = 4,
                 .Current = "data/\"x\".pak",
                 .Error = "Update rejected: x",
                 .CanPlay = false,
                 .CanRetry = true};
  EXPECT_EQ(st.ToJson().dump(),
            R"({"phase":"invalid","build":1234567890123,"verifying":true,"package":"install",)"
            R"("filesDone":1,"filesTotal":2,"bytesDone":3,"bytesTotal":4,)"
            R"("current":"data/\"x\".pak","error":"Update rejected: x","canPlay":false,)"
            R"("canRetry":true})");
}

TEST_F(UpdatesTest, ARunThatCannotStartFailsAtOnceAndCanBeRetried) {
  runner_->Returns({.Build = 5});
  auto u = make();
  // With thread starts made to fail, Start returns false and the session goes to "failed" at once.
  // The hook is switched back before the retry, and the runner is never called.
  core::FailThreadStartAfter(0);
  EXPECT_FALSE(u->Start(core::Context::Background()));
  core::FailThreadStartAfter(-1);
  const UpdateState st = u->State();
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_EQ(st.Error, "Update failed: cannot start a thread: Resource temporarily unavailable");
  EXPECT_TRUE(st.CanRetry);
  // Wait returns at once, so the failed start left no run counted as active.
  u->Wait();  // nothing is left counted as running
  EXPECT_EQ(runner_->Calls(), 0);
  EXPECT_EQ(runOnce(*u).Phase, "uptodate");
}

// A thrown exception is caught and becomes a retryable failure, using the exception's message as
// the error text.
TEST_F(UpdatesTest, AnExceptionFromTheRunnerEndsTheRunNotTheLauncher) {
  runner_->Does([](const core::Context&) -> RunOutcome {
    throw std::runtime_error("directory iterator cannot advance");
  });
  auto u = make();
  const UpdateState st = runOnce(*u);
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_EQ(st.Error, "Update failed: directory iterator cannot advance");
  EXPECT_TRUE(st.CanRetry);
}

TEST(UpdaterRunner, ServesTheEngineAsAnUpdateRunner) {
  // An Updater built with defaults is not configured, so the adapter must surface ErrNotConfigured
  // and build 0, even with an empty progress callback.
  auto updater = std::make_shared<patcher::Updater>();  // no key: not configured
  UpdaterRunner runner(updater);
  auto [result, err] = runner.Run(core::Context::Background(), {});
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(core::Is(*err, patcher::ErrNotConfigured));
  EXPECT_EQ(result.Build, 0);
}

}  // namespace
}  // namespace talmora::app
