// Start-up and shutdown of the launcher process: the object graph built once, the restart
// after a self-update, and the fixed order of shutdown. Everything here runs on the main
// thread unless its comment says otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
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

// Every long-lived object of the process, built once by buildServices and kept until the
// process ends: background threads may still use any of them after shutdown has begun.
struct services {
  Options options;
  std::string gameDir;
  core::Logger log;
  std::function<void()> closeLog;
  core::Context mainCtx = core::Context::Background();
  core::CancelFunc cancelMain;
  std::shared_ptr<Window> window;

  std::shared_ptr<app::RelayHost> relayHost;
  std::shared_ptr<status::Poller> poller;
  std::shared_ptr<game::Tracker> games;
  std::shared_ptr<app::App> app;

  std::string selfExe;  // empty when unknown
  std::shared_ptr<patcher::Updater> updater;
  std::shared_ptr<app::Updates> updates;
};

// The game folder: a non-empty value made absolute (unchanged if that fails); else the
// executable's folder; else the working folder; else empty.
[[nodiscard]] std::string resolveGameDir(const std::string& value);

// The update session's OnRestart: relaunches the new executable (or tells the player to
// start it again) and quits the window. Runs on the update session's thread.
[[nodiscard]] std::function<void()> restartCallback(core::Logger log,
                                                    std::shared_ptr<Window> window,
                                                    std::string selfExe, std::string gameDir);

// Builds every object, starts the status poller and the first update check, and sets the
// window's callbacks.
[[nodiscard]] std::shared_ptr<services> buildServices(const Options& options, std::string gameDir,
                                                      core::Logger log,
                                                      std::function<void()> closeLog);

// The whole process: command line, start-up, window, shutdown. Returns the exit status.
[[nodiscard]] int runLauncher(int argc, char** argv);

}  // namespace talmora::launcher
