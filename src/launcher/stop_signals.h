// Where the stop signals (SIGINT, SIGTERM, SIGHUP) go over the life of the process: before
// the log is open they end it at once; from then until the window exists they are
// remembered; afterwards they quit the window, so shutdown runs and is logged; when the
// window cannot be made they end the process at once again. The signals arrive on a
// watcher thread of their own.
#pragma once

#include "launcher/window.h"

namespace talmora::launcher {

// Takes the stop signals away from every thread; call first thing, before other threads.
void catchStopSignals();
// From now on a signal is remembered instead of ending the process.
void deferStopSignals();
// From now on a signal quits `window` (at once, if one was remembered). `window` must live
// until the process ends.
void routeStopSignalsTo(Window* window);
// From now on a signal ends the process at once again: the window could not be made, and
// nothing that remains (an error box waiting for the player) would ever notice a Quit.
void endOnStopSignals();

}  // namespace talmora::launcher
