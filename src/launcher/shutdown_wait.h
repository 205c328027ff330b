// What closing the window does while the launcher is still needed: the keep-alive test
// (main thread, inside the close hook) and the hidden-window waiter (a thread of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/logger.h"
#include "launcher/window.h"

namespace talmora::launcher {

// A counter read from any thread; an absent one reads 0.
using Counter = std::function<int64_t()>;

// True when a game runs or a relay connection is open. Reads the counters only, so the
// close hook never blocks.
[[nodiscard]] std::function<bool()> keepAliveTest(Counter runningGames, Counter activeRelay);

// Waits until nothing needs the launcher; false when the context ended first.
using WaitUntilDone = std::function<bool(const core::Context&)>;

// The window's onHidden: logs, waits, and quits the window once no game runs and the relay
// has been idle long enough; does nothing more when `ctx` ends first.
[[nodiscard]] std::function<void()> hiddenWindowWaiter(core::Logger log,
                                                       std::shared_ptr<Window> window,
                                                       core::Context ctx, WaitUntilDone wait);

}  // namespace talmora::launcher
