#include "launcher/startup.h"

#include <climits>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/update_runner.h"
#include "core/build_settings.h"
#include "core/host_port.h"
#include "launcher/logfile.h"
#include "launcher/relaunch.h"
#include "patcher/http_client.h"
#include "platform/dialogs.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/single_instance.h"

namespace talmora::launcher {
namespace {

int64_t read(const Counter& counter) { return counter ? counter() : 0; }

// Probes the game server at once and then every statusEvery while the window is visible,
// on a thread of its own that ends with the main context.
std::shared_ptr<status::Poller> startPoller(const core::Context& ctx,
                                            const std::shared_ptr<Window>& window) {
  auto poller = std::make_shared<status::Poller>();
  poller->Addr = core::JoinHostPort(build::GameServerHost, "5999");
  poller->Timeout = statusDial;
  poller->Interval = statusEvery;
  poller->Visible = [window] { return window->IsVisible(); };
  std::thread([poller, ctx] { poller->Run(ctx); }).detach();
  return poller;
}

// Where SIGINT and SIGTERM go. Before the log is open they end the process at once; from
// then until the window exists they are remembered; afterwards they quit the window.
struct StopSignals {
  // Guards every field.
  std::mutex mu;
  bool deferred = false;
  bool pending = false;
  Window* window = nullptr;
};
StopSignals stopSignals;

void onStopSignal(int signal) {
  {
    std::lock_guard lock(stopSignals.mu);
    if (stopSignals.window != nullptr) {
      stopSignals.window->Quit();
      return;
    }
    if (stopSignals.deferred) {
      stopSignals.pending = true;
      return;
    }
  }
  // Nothing to shut down yet: end the way an unhandled signal would.
  platform::DieBySignal(signal);
}

void deferStopSignals() {
  std::lock_guard lock(stopSignals.mu);
  stopSignals.deferred = true;
}

void routeStopSignalsTo(Window* window) {
  std::lock_guard lock(stopSignals.mu);
  stopSignals.window = window;
  if (stopSignals.pending) window->Quit();
}

// Steps 3 and 4: wait for the predecessor, then take the single-instance lock. False when
// another launcher runs (the player has been told).
bool becomeTheOnlyLauncher(const Options& options) {
  if (options.restartedFrom > 0 && options.restartedFrom <= INT_MAX) {
    platform::WaitForProcessExit(static_cast<int>(options.restartedFrom), predecessorWait);
  }
  const platform::SingleInstance instance = platform::AcquireSingleInstance(mutexName);
  if (!instance.err && !instance.acquired) {
    platform::ShowInfo(dialogTitle, "Talmora launcher is already running.");
    return false;
  }
  // A failed check goes on without single-instance protection.
  return true;
}

}  // namespace

std::string resolveGameDir(const std::string& value) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!value.empty()) {
    fs::path abs = fs::absolute(value, ec);
    if (ec) return value;
    std::string out = abs.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
  }
  if (const std::string exe = platform::ExecutablePath(); !exe.empty()) {
    return fs::path(exe).parent_path().string();
  }
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::pair<core::Logger, std::function<void()>> openLogger(const std::string& gameDir, bool debug) {
  const std::string path =
      (std::filesystem::path(gameDir) / "Log" / "talmora-launcher.log").string();
  auto file = logfile::Open(path);
  if (!file) return {core::Logger::Discard(), [] {}};
  struct Output {
    // Guards file; records may come from any thread, also after the close.
    std::mutex mu;
    logfile::File file;
  };
  auto out = std::make_shared<Output>();
  out->file = std::move(*file);
  auto log = core::Logger::ToSink(
      [out](std::string_view line) {
        std::lock_guard lock(out->mu);
        if (!out->file) return;
        std::fwrite(line.data(), 1, line.size(), out->file.get());
        std::fflush(out->file.get());
      },
      debug ? core::Level::Debug : core::Level::Info);
  auto close = [out] {
    std::lock_guard lock(out->mu);
    out->file.reset();
  };
  return {log, close};
}

std::function<bool()> keepAliveTest(Counter runningGames, Counter activeRelay) {
  return [games = std::move(runningGames), relay = std::move(activeRelay)] {
    return read(games) > 0 || read(relay) > 0;
  };
}

bool waitGamesAndRelay(const core::Context& ctx, const Counter& runningGames,
                       const Counter& activeRelay, std::chrono::steady_clock::duration idleFor) {
  while (read(runningGames) > 0) {
    if (ctx.WaitFor(gamesPoll)) return false;
  }
  if (ctx.Done()) return false;
  // The idle time counts from the first check that sees no connection.
  std::optional<std::chrono::steady_clock::time_point> idleSince;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (read(activeRelay) > 0) {
      idleSince.reset();
    } else {
      if (!idleSince) idleSince = now;
      if (now - *idleSince >= idleFor) return true;
    }
    if (ctx.WaitFor(relayPoll)) return false;
  }
}

std::function<void()> hiddenWindowWaiter(const Services& s) {
  return [log = s.log, window = s.window, ctx = s.mainCtx, wait = s.waitUntilDone] {
    log.Info("window hidden; waiting for games and relay connections to finish");
    if (!wait(ctx)) return;
    log.Info("all games exited and relay idle, quitting");
    window->Quit();
  };
}

std::function<void()> restartCallback(const Services& s) {
  return [log = s.log, window = s.window, exe = s.selfExe, gameDir = s.gameDir] {
    log.Info("launcher updated itself, relaunching");
    if (auto started = relaunch(exe, gameDir); !started) {
      log.Error("relaunch failed", {{"err", started.error()}});
      platform::ShowInfo(dialogTitle, "The launcher was updated. Please start it again.");
    }
    window->Quit();
  };
}

std::shared_ptr<Services> buildServices(const Options& options, std::string gameDir,
                                        core::Logger log, std::function<void()> closeLog) {
  auto s = std::make_shared<Services>();
  s->options = options;
  s->gameDir = std::move(gameDir);
  s->log = std::move(log);
  s->closeLog = std::move(closeLog);

  // Step 8: relay host, main context, window, status poller, tracker, App.
  s->relayHost = app::NewRelayHost(s->log);
  std::tie(s->mainCtx, s->cancelMain) = core::WithCancel(core::Context::Background());
  s->window = std::make_shared<Window>();
  routeStopSignalsTo(s->window.get());
  s->poller = startPoller(s->mainCtx, s->window);
  s->games = std::make_shared<game::Tracker>(s->log);
  s->runningGames = [games = s->games] { return games->Running(); };
  s->activeRelay = [host = s->relayHost.get()] { return host->Active().Count(); };
  s->waitUntilDone = [games = s->runningGames, relay = s->activeRelay](const core::Context& ctx) {
    return waitGamesAndRelay(ctx, games, relay, relayIdleFor);
  };

  // Step 9: the running executable, looked up once.
  s->selfExe = platform::ExecutablePath();

  // Step 10: the engine's settings.
  auto updater = std::make_shared<patcher::Updater>();
  updater->BaseURL = options.cdn;
  updater->GameDir = s->gameDir;
  updater->Version = std::string(build::Version);
  updater->PubKey = patcher::EmbeddedKey();
  updater->SelfExe = s->selfExe;
  updater->HTTP = patcher::NewHTTPClient();
  updater->Log = s->log;
  s->updater = updater;

  // Step 11: the update session; the first check runs while the window is being made.
  s->updates = app::Updates::NewUpdates(std::make_shared<app::UpdaterRunner>(updater), s->log,
                                        restartCallback(*s));
  // WIRE: App's Updates = s->updates.
  s->updates->Start(s->mainCtx);

  // Step 12: what closing the window does.
  s->window->keepAlive = keepAliveTest(s->runningGames, s->activeRelay);
  s->window->onHidden = hiddenWindowWaiter(*s);
  return s;
}

int runLauncher(int argc, char** argv) {
  rememberCommandLine(argc, argv);
  platform::HandleStopSignals(onStopSignal);

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedCommandLine parsed = ParseCommandLine(args, argc > 0 ? argv[0] : "talmora-launcher");
  if (parsed.exitStatus) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    return *parsed.exitStatus;
  }
  const Options& options = parsed.options;
  if (!becomeTheOnlyLauncher(options)) return 0;

  deferStopSignals();
  std::string gameDir = resolveGameDir(options.gameDir);
  auto [log, closeLog] = openLogger(gameDir, options.debug);
  log.Info("launcher starting", {{"gameDir", gameDir}});

  std::shared_ptr<Services> s = buildServices(options, std::move(gameDir), log, closeLog);

  // WIRE: runWindow also takes the App.
  if (auto shown = runWindow(s->mainCtx, *s->window, options.debug); !shown) {
    s->log.Error("window failed", {{"err", shown.error()}});
    platform::ShowError(dialogTitle, shown.error().Message());
    return 1;
  }

  // Shutdown, in this order; background work is not waited for.
  s->log.Info("launcher stopped");
  s->cancelMain();
  s->relayHost->Stop();
  s->closeLog();
  return 0;
}

}  // namespace talmora::launcher
