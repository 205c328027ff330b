/*
 * Keeps one shared record, under a mutex, of where a stop signal goes: the handler installed by
 * catchStopSignals quits the routed window, else remembers the signal while deferred, else ends
 * the process.
 */
#include "launcher/stop_signals.h"

#include <mutex>

#include "platform/signals.h"

namespace talmora::launcher {
namespace {

struct StopSignals {
  // Guards every field.
  std::mutex mu;
  bool deferred = false;
  bool pending = false;
  Window* window = nullptr;
};
StopSignals stopSignals;

// The window is checked first, so once one is routed a signal quits it even while deferred is
// still set.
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

}  // namespace

void catchStopSignals() { platform::HandleStopSignals(onStopSignal); }

void deferStopSignals() {
  std::lock_guard lock(stopSignals.mu);
  stopSignals.deferred = true;
}

void routeStopSignalsTo(Window* window) {
  std::lock_guard lock(stopSignals.mu);
  stopSignals.window = window;
  // A signal remembered before routing quits the new window at once.
  if (stopSignals.pending) window->Quit();
}

void endOnStopSignals() {
  std::lock_guard lock(stopSignals.mu);
  stopSignals.window = nullptr;
  stopSignals.deferred = false;
}

}  // namespace talmora::launcher
