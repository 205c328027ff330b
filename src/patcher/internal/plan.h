// Comparing the game folder with a manifest: what must be downloaded and what deleted.
// `plan` runs on the caller's thread and has ended its workers when it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/updater.h"
#include "platform/file_status.h"

namespace talmora::patcher {

// Files checked at the same time; also bounds the disk load of a first, uncached check.
inline constexpr int hashWorkers = 4;

struct Plan {
  std::vector<manifest::File> Downloads;  // in the order their checks completed
  std::vector<std::string> Deletes;       // manifest order
  int64_t Bytes = 0;                      // each download counted, shared contents included
};

// Checks every manifest file on hashWorkers threads, reporting one "verifying" progress per
// file, then lists the deletion paths that exist as anything but a folder. Local problems
// never fail it: such files are planned for download. Fails only when `ctx` ends, with the
// context's error and no plan, or when a checking thread cannot start.
[[nodiscard]] core::Expected<Plan> plan(const Updater& u, const core::Context& ctx,
                                        const manifest::Manifest& m, hashCache& cache,
                                        const ProgressFunc& progress);

// True unless the installed file, whose status (after following links) is `status`, is a
// regular file of the manifest's size whose content (cached or freshly hashed) has the
// manifest's hash. Keeps the cache in step with what it saw: refreshes the entry after
// hashing, drops it when the file is unusable.
[[nodiscard]] bool needsDownload(const Updater& u, const manifest::File& file, hashCache& cache,
                                 const core::Expected<platform::FileStatus>& status);

}  // namespace talmora::patcher
