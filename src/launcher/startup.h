// Start-up and shutdown of the launcher process, and the callbacks that tie the window and
// the update session to the rest of the system. Everything here runs on the main thread
// unless its comment says otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/relay_host.h"
#include "app/updates.h"
#include "core/context.h"
#include "core/logger.h"
#include "game/tracker.h"
#include "launcher/flags.h"
#include "launcher/window.h"
#include "patcher/updater.h"
#include "status/poller.h"

namespace talmora::launcher {

inline constexpr std::string_view mutexName = "Local\\TalmoraLauncher";
inline constexpr std::string_view dialogTitle = "Talmora Online";
inline constexpr std::chrono::seconds predecessorWait{15};
inline constexpr std::chrono::seconds statusEvery{60};
inline constexpr std::chrono::seconds statusDial{3};
inline constexpr std::chrono::seconds relayIdleFor{10};
inline constexpr std::chrono::milliseconds gamesPoll{200};
inline constexpr std::chrono::milliseconds relayPoll{100};

// A counter read from any thread; an absent one reads 0.
using Counter = std::function<int64_t()>;

// Every long-lived object of the process, built once by buildServices and kept until the
// process ends.
struct Services {
  Options options;
  std::string gameDir;
  core::Logger log;
  std::function<void()> closeLog;
  core::Context mainCtx = core::Context::Background();
  core::CancelFunc cancelMain;
  std::shared_ptr<Window> window;

  std::unique_ptr<app::RelayHost> relayHost;
  std::shared_ptr<status::Poller> poller;
  std::shared_ptr<game::Tracker> games;
  // WIRE: the App (GameDir, Log, Games, Relay, Status, Links, Open = platform::OpenURL,
  // Updates) is added here with the window's page.

  // The two counters that keep a closed window alive: running games and live relay
  // connections.
  Counter runningGames;
  Counter activeRelay;
  // Waits until no game runs and the relay has been idle for relayIdleFor; false when
  // mainCtx ended first. WIRE: App's WaitUntilDone(mainCtx, relay counter, relayIdleFor).
  std::function<bool(const core::Context&)> waitUntilDone;

  std::string selfExe;  // empty when unknown
  std::shared_ptr<patcher::Updater> updater;
  std::shared_ptr<app::Updates> updates;
};

// The game folder: a non-empty value made absolute (unchanged if that fails); else the
// executable's folder; else the working folder; else empty.
[[nodiscard]] std::string resolveGameDir(const std::string& value);

// The logger writing to <gameDir>/Log/talmora-launcher.log (DEBUG with `debug`, else
// INFO) and the function that closes the file. When the file cannot be opened every record
// is discarded and the close function does nothing. Records logged after the close are
// dropped.
[[nodiscard]] std::pair<core::Logger, std::function<void()>> openLogger(const std::string& gameDir,
                                                                        bool debug);

// True when a game runs or a relay connection is open. Reads the counters only.
[[nodiscard]] std::function<bool()> keepAliveTest(Counter runningGames, Counter activeRelay);

// Polls until no game runs (every gamesPoll), then until the relay has had no connection
// for `idleFor` in a row (every relayPoll); false when `ctx` ends first.
[[nodiscard]] bool waitGamesAndRelay(const core::Context& ctx, const Counter& runningGames,
                                     const Counter& activeRelay,
                                     std::chrono::steady_clock::duration idleFor);

// The window's onHidden: logs, waits with s.waitUntilDone, and quits the window when done.
// Runs on a thread of its own.
[[nodiscard]] std::function<void()> hiddenWindowWaiter(const Services& s);

// The update session's OnRestart: relaunches the new executable (or tells the player to
// start it again) and quits the window. Runs on the update session's thread.
[[nodiscard]] std::function<void()> restartCallback(const Services& s);

// Steps 8 to 12 of start-up: builds every object, starts the first update check and sets
// the window's callbacks. The result lives until the process ends.
[[nodiscard]] std::shared_ptr<Services> buildServices(const Options& options, std::string gameDir,
                                                      core::Logger log,
                                                      std::function<void()> closeLog);

// The whole process: command line, start-up, window, shutdown. Returns the exit status.
[[nodiscard]] int runLauncher(int argc, char** argv);

}  // namespace talmora::launcher
