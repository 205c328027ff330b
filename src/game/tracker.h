// Starts game processes and counts those that have not yet ended. One Tracker serves the
// whole launcher run; every member may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/logger.h"

namespace talmora::game {

struct trackerState;

class Tracker {
 public:
  // `log` gets "game started" and "game exited"; a default Logger discards them. `env`
  // holds extra "NAME=value" entries for every game, winning over inherited variables.
  explicit Tracker(core::Logger log = {}, std::vector<std::string> env = {});
  // One count per launcher: share the Tracker itself, not copies.
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Starts the executable at `path` (made absolute against our current folder) with `args`,
  // in the executable's own folder and a session of its own (so a Ctrl-C or hang-up of the
  // launcher's terminal does not reach it), without waiting for it; the game is counted
  // until it ends. A failure to start is given back unwrapped, not logged, and not counted.
  [[nodiscard]] core::Expected<int> Start(const std::string& path,
                                          const std::vector<std::string>& args);

  // The games started here whose end has not yet been seen.
  [[nodiscard]] int64_t Running() const;

  // True once no game runs (at once when none does); false when `ctx` ends first.
  [[nodiscard]] bool WaitNone(const core::Context& ctx) const;

  // How often WaitNone looks at the count (200 ms); tests shorten it before any wait.
  void SetPollInterval(std::chrono::milliseconds interval) { pollInterval = interval; }

 private:
  // Shared with the waiters, which outlive the Tracker when the launcher exits first.
  std::shared_ptr<trackerState> state;
  std::vector<std::string> env;
  std::chrono::milliseconds pollInterval{200};
};

}  // namespace talmora::game
