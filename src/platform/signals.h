// SIGINT, SIGTERM and SIGHUP as ordinary events, delivered on one watcher thread instead
// of interrupting whichever thread happens to run. Libraries start threads of their own
// before main (the browser engine does), so the signals are caught by a handler rather
// than blocked: a mask set in main would not reach those threads.
#pragma once

#include <functional>

namespace talmora::platform {

// Installs the handler and starts a detached thread that calls `onSignal` with each stop
// signal that arrives. Call once. Started programs get the default actions back, since a
// handler does not survive exec. SIGCHLD is left alone: children are reaped by whoever
// started them.
void HandleStopSignals(std::function<void(int signal)> onSignal);

// Ends the process by `signal` with its default action, as if it had never been handled.
[[noreturn]] void DieBySignal(int signal);

}  // namespace talmora::platform
