// SIGINT and SIGTERM as ordinary events: they are taken by one watcher thread instead of
// interrupting whichever thread happens to run. Call once, first thing in main, before
// any other thread exists, so that every later thread inherits the blocked mask.
#pragma once

#include <functional>

namespace talmora::platform {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread started after
// it) and starts a detached thread that calls `onSignal` with each one that arrives.
// SIGCHLD is left alone: child processes are reaped by whoever started them.
void HandleStopSignals(std::function<void(int signal)> onSignal);

// Ends the process by `signal` with its default action, as if it had never been handled.
[[noreturn]] void DieBySignal(int signal);

}  // namespace talmora::platform
