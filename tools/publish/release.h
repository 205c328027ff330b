// Publishing one build: from a folder of game files to a site the launcher can update
// from. Called from one thread; it starts worker threads and has ended them on return.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "tools/publish/progress.h"

namespace talmora::publish {

struct ReleaseOptions {
  std::string KeyFile;
  int64_t Build = 0;
  bool Base = false;                // also write a base package and base.json
  std::vector<std::string> Delete;  // paths the update deletes
  bool Force = false;               // publish even when the build is not above the site's
  std::filesystem::path GameDir;
  std::filesystem::path SiteDir;
  int Workers = 0;  // < 1: DefaultWorkers()
};

struct ReleaseSummary {
  int64_t Build = 0;
  size_t Files = 0;
  size_t NewContents = 0;  // contents the site did not hold yet
  int64_t BytesWritten = 0;
  std::optional<int64_t> Previous;  // the build the site served before
  std::optional<manifest::Base> Base;
  // The package of this build number was already on the site (-force) and was replaced;
  // caches that hold the old one keep serving it under the same name.
  bool BaseReplaced = false;
};

// Checks everything first (key, paths and the whole manifest by the launcher's own rules,
// the build number, the base package's limits) and writes nothing when a check fails.
// Then: new contents, the base package, base.json, and manifest.json last, each file
// renamed into place whole, so that a site served meanwhile shows the old release or the
// new one. A failure part way leaves contents that later releases reuse.
[[nodiscard]] core::Expected<ReleaseSummary> Release(const core::Context& ctx,
                                                     const ReleaseOptions& options,
                                                     const ProgressFunc& progress);

}  // namespace talmora::publish
