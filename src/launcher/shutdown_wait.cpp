/*
 * Builds the two closures the window uses when it is closed while games or relay connections still
 * need the launcher.
 */
#include "launcher/shutdown_wait.h"

#include <utility>

namespace talmora::launcher {

std::function<bool()> keepAliveTest(Counter runningGames, Counter activeRelay) {
  return [games = std::move(runningGames), relay = std::move(activeRelay)] {
    return (games ? games() : 0) > 0 || (relay ? relay() : 0) > 0;
  };
}

std::function<void()> hiddenWindowWaiter(core::Logger log, std::shared_ptr<Window> window,
                                         core::Context ctx, WaitUntilDone wait) {
  return [log = std::move(log), window = std::move(window), ctx = std::move(ctx),
          wait = std::move(wait)] {
    log.Info("window hidden; waiting for games and relay connections to finish");
    // When ctx ends first, wait returns false, so the window is not told to quit and nothing more
    // is logged.
    if (!wait(ctx)) return;
    log.Info("all games exited and relay idle, quitting");
    window->Quit();
  };
}

}  // namespace talmora::launcher
