// Tells the page whether the game server accepts connections. Run runs on one background
// thread of its own; Get may be called from any thread at any time, also before Run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "status/check.h"

namespace talmora::status {

class Poller {
 public:
  std::string Addr;                     // "host:port" to probe
  std::chrono::nanoseconds Timeout{};   // limit of one probe, name resolution included
  std::chrono::nanoseconds Interval{};  // time between probes; must be positive
  std::function<bool()> Visible;        // absent: every tick probes

  // Probes at once, then at every tick of `Interval` while `Visible` allows it; ticks do not
  // pile up behind a slow probe. Returns when `ctx` ends; a probe it aborts stores Offline.
  void Run(const core::Context& ctx);

  // The last probe's result, or Checking before the first probe has finished.
  [[nodiscard]] State Get() const;

 private:
  enum stored : int { none, online, offline };

  void probe(const core::Context& ctx);

  std::atomic<int> state{none};
};

}  // namespace talmora::status
