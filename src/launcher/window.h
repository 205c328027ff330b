// FIXME: a headless stand-in for the launcher window; the real window (web view, script
// bridge, close hook) replaces these two files. It keeps the window record's contract:
// Quit and IsVisible are safe from any thread, Quit any number of times, and runWindow
// runs on the main thread until Quit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/context.h"
#include "core/error.h"

namespace talmora::launcher {

class Window {
 public:
  // Set by start-up before runWindow: true while games or relay connections are alive.
  std::function<bool()> keepAlive;
  // Set by start-up before runWindow: the hidden-window waiter, started at most once.
  std::function<void()> onHidden;

  // Closes the window for good; runWindow then returns. Later calls do nothing more.
  void Quit();
  // True unless the window was hidden.
  [[nodiscard]] bool IsVisible() const { return !hidden_.load(); }
  // What the close button does: hide (and start onHidden once, on its own thread) while
  // keepAlive is true, otherwise Quit.
  void Close();

 private:
  friend core::Status runWindow(const core::Context& ctx, Window& window, bool debug);
  std::atomic<bool> hidden_{false};
  std::atomic<bool> quitting_{false};
  std::once_flag once_;
  // Guards nothing but the wake-up of runWindow; quitting_ carries the state.
  std::mutex mu_;
  std::condition_variable quit_;
};

// Shows the window and returns when it has been closed for good, or at once with an error
// when it cannot be shown. The stand-in shows nothing and never fails.
[[nodiscard]] core::Status runWindow(const core::Context& ctx, Window& window, bool debug);

}  // namespace talmora::launcher
