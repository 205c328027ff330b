#include "launcher/window.h"

#include <thread>

namespace talmora::launcher {

void Window::Quit() {
  quitting_.store(true);
  std::lock_guard lock(mu_);
  quit_.notify_all();
}

void Window::Close() {
  if (!quitting_.load() && keepAlive && keepAlive()) {
    hidden_.store(true);
    std::call_once(once_, [this] {
      if (onHidden) std::thread(onHidden).detach();
    });
    return;
  }
  Quit();
}

core::Status runWindow(const core::Context& ctx, Window& window, bool debug) {
  (void)ctx;
  (void)debug;
  std::unique_lock lock(window.mu_);
  window.quit_.wait(lock, [&] { return window.quitting_.load(); });
  return {};
}

}  // namespace talmora::launcher
