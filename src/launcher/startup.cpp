#include "launcher/startup.h"

#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/preferences.h"
#include "app/update_runner.h"
#include "core/build_settings.h"
#include "core/host_port.h"
#include "launcher/logfile.h"
#include "launcher/relaunch.h"
#include "launcher/shutdown_wait.h"
#include "launcher/stop_signals.h"
#include "patcher/http_client.h"
#include "platform/dialogs.h"
#include "platform/filesystem.h"
#include "platform/open_url.h"
#include "platform/process.h"
#include "platform/single_instance.h"

namespace talmora::launcher {
namespace {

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

// Waits for the predecessor, then takes the single-instance lock. False when another
// launcher runs (the player has been told).
bool becomeTheOnlyLauncher(const Options& options) {
  if (options.RestartedFrom > 0 && options.RestartedFrom <= INT_MAX) {
    platform::WaitForProcessExit(static_cast<int>(options.RestartedFrom), predecessorWait);
  }
  const platform::SingleInstance instance = platform::AcquireSingleInstance(mutexName);
  if (!instance.Err && !instance.Acquired) {
    platform::ShowInfo(dialogTitle, "Talmora launcher is already running.");
    return false;
  }
  // A failed check goes on without single-instance protection.
  return true;
}

// Shutdown waits for no task: the services are never destroyed, because destroying them
// would join the relay's thread (and whatever name lookup it waits for) while the
// single-instance lock is still held. main ends the process without unwinding.
void keepUntilExit(std::shared_ptr<services> s) {
  static auto* kept = new std::vector<std::shared_ptr<services>>();
  kept->push_back(std::move(s));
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

std::function<void()> restartCallback(core::Logger log, std::shared_ptr<Window> window,
                                      std::string selfExe, std::string gameDir) {
  return [log = std::move(log), window = std::move(window), exe = std::move(selfExe),
          gameDir = std::move(gameDir)] {
    log.Info("launcher updated itself, relaunching");
    if (auto started = relaunch(exe, gameDir); !started) {
      log.Error("relaunch failed", {{"err", started.error()}});
      platform::ShowInfo(dialogTitle, "The launcher was updated. Please start it again.");
    }
    window->Quit();
  };
}

std::shared_ptr<services> buildServices(const Options& options, std::string gameDir,
                                        core::Logger log, std::function<void()> closeLog) {
  auto s = std::make_shared<services>();
  s->options = options;
  s->gameDir = std::move(gameDir);
  s->log = std::move(log);
  s->closeLog = std::move(closeLog);

  // The relay host, the main context, the window record, the status poller, the tracker
  // and the App.
  s->relayHost = app::NewRelayHost(s->log);
  std::tie(s->mainCtx, s->cancelMain) = core::WithCancel(core::Context::Background());
  s->window = std::make_shared<Window>();
  routeStopSignalsTo(s->window.get());
  s->poller = startPoller(s->mainCtx, s->window);
  s->games = std::make_shared<game::Tracker>(s->log);
  s->app = std::make_shared<app::App>();
  s->app->GameDir = s->gameDir;
  s->app->Log = s->log;
  s->app->Games = s->games;
  s->app->Relay = s->relayHost;
  s->app->Status = s->poller;
  s->app->Links = app::DefaultLinks();
  s->app->Open = [](const std::string& address) { return platform::OpenURL(address); };

  // The running executable, looked up once.
  s->selfExe = platform::ExecutablePath();

  // The engine's settings: everything not set here takes the engine's default.
  auto updater = std::make_shared<patcher::Updater>();
  updater->BaseURL = options.CDN;
  updater->GameDir = s->gameDir;
  updater->Version = std::string(build::Version);
  updater->PubKey = patcher::EmbeddedKey();
  updater->SelfExe = s->selfExe;
  updater->HTTP = patcher::NewHTTPClient();
  updater->Log = s->log;
  // The player's download limit, kept from the last session; the page changes it.
  updater->Limit =
      std::make_shared<patcher::RateLimit>(app::LoadPreferences(s->gameDir).DownloadLimit);
  s->app->Limit = updater->Limit;
  s->updater = updater;

  // The update session; the first check runs while the window is being made.
  s->updates = app::Updates::NewUpdates(std::make_shared<app::UpdaterRunner>(updater), s->log,
                                        restartCallback(s->log, s->window, s->selfExe,
                                                        s->gameDir));
  s->app->Updates = s->updates;
  s->updates->Start(s->mainCtx);

  // What closing the window does.
  s->window->keepAlive = keepAliveTest([games = s->games] { return games->Running(); },
                                       [host = s->relayHost] { return host->Active().Count(); });
  s->window->onHidden = hiddenWindowWaiter(
      s->log, s->window, s->mainCtx,
      [app = s->app, host = s->relayHost](const core::Context& ctx) {
        return app->WaitUntilDone(ctx, host->Active(), relayIdleFor);
      });
  return s;
}

int runLauncher(int argc, char** argv) {
  rememberCommandLine(argc, argv);
  catchStopSignals();

  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedCommandLine parsed = ParseCommandLine(args, argc > 0 ? argv[0] : "talmora-launcher");
  if (parsed.ExitStatus) {
    std::fwrite(parsed.Output.data(), 1, parsed.Output.size(), stderr);
    return *parsed.ExitStatus;
  }
  const Options& options = parsed.Options;
  if (!becomeTheOnlyLauncher(options)) return 0;

  deferStopSignals();
  std::string gameDir = resolveGameDir(options.GameDir);
  auto [log, closeLog] = openLogger(gameDir, options.Debug);
  log.Info("launcher starting", {{"gameDir", gameDir}});

  std::shared_ptr<services> s = buildServices(options, std::move(gameDir), log, closeLog);
  keepUntilExit(s);

  if (auto shown = runWindow(s->mainCtx, *s->window, *s->app, options.Debug); !shown) {
    const core::Error& err = shown.error();
    const std::string cause = err.Causes().empty() ? "" : err.Causes().front().Message();
    s->log.Error("window failed", {{"err", err}, {"cause", cause}});
    // The error box waits for the player; a stop signal must still end the process.
    endOnStopSignals();
    platform::ShowError(dialogTitle, err.Message());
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
