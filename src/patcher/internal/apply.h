// Carrying out a plan: every distinct content downloaded once by 32 workers and installed at
// each of its paths, then the launcher swapped in, then the deletions. Runs on the caller's
// thread; every worker it starts has ended when it returns.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/internal/plan.h"
#include "patcher/tracker.h"
#include "patcher/updater.h"

namespace talmora::patcher {

inline constexpr int downloadWorkers = 32;

// The launcher executable, verified in tmp, waiting until every other file is in place.
struct selfPending {
  manifest::File file;
  std::string tmp;
  std::vector<std::string> rels;  // manifest paths that name the launcher
};

// Shared by the workers of one apply. The first failure, and the cancellation of the other
// workers that it causes, are the worker pool's.
struct applyState {
  hashCache& cache;
  tracker& trk;
  // Guards self.
  std::mutex mu;
  std::optional<selfPending> self;
};

// Downloads and installs the plan, fills FilesUpdated, BytesDownloaded, RestartRequired and
// FilesDeleted. The first worker's failure is returned (not the cancellation it causes);
// then no launcher swap and no deletion happens.
[[nodiscard]] core::Status apply(const Updater& u, const core::Context& ctx, const Plan& plan,
                                 hashCache& cache, const ProgressFunc& progress, Result& result);
// Downloads one content and installs it at each of `rels` (copies first, the temporary file
// itself last); a launcher path is left pending in `st`.
[[nodiscard]] core::Status fetchAndInstall(const Updater& u, const core::Context& ctx,
                                           applyState& st, const manifest::File& f,
                                           const std::vector<std::string>& rels);
// Remembers the installed file's size and time with its manifest hash, so the next check
// trusts it without reading it; nothing when the file cannot be queried.
void recordInstalled(const Updater& u, hashCache& cache, const std::string& manifestPath,
                     const manifest::File& f);
// Removes from tmp whatever no planned download needs; failures are ignored.
void cleanTmp(const Updater& u, const Plan& plan);

}  // namespace talmora::patcher
