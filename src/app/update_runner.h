// The seam between the update session and the update engine. Run is called on the
// session's background task, one run at a time.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "patcher/updater.h"

namespace talmora::app {

using RunOutcome = std::pair<patcher::Result, std::optional<core::Error>>;

// Anything that performs one update run exactly as Run of patcher::Updater does.
class UpdateRunner {
 public:
  virtual ~UpdateRunner() = default;
  [[nodiscard]] virtual RunOutcome Run(const core::Context& ctx,
                                       const patcher::ProgressFunc& progress) = 0;
};

// The launcher's runner: the engine itself. The Updater is shared and not changed while
// a run executes.
class UpdaterRunner final : public UpdateRunner {
 public:
  explicit UpdaterRunner(std::shared_ptr<const patcher::Updater> updater)
      : updater(std::move(updater)) {}
  [[nodiscard]] RunOutcome Run(const core::Context& ctx,
                               const patcher::ProgressFunc& progress) override {
    return updater->Run(ctx, progress);
  }

 private:
  std::shared_ptr<const patcher::Updater> updater;
};

}  // namespace talmora::app
