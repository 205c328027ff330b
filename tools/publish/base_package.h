// The base package: every file of one build in a zip archive that the launcher unpacks on
// a first install. Called from one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "tools/publish/game_folder.h"
#include "tools/publish/progress.h"
#include "tools/publish/site.h"

namespace talmora::publish {

// Refuses, before anything is written, a build the launcher would not accept as a base
// package: entries or a total over its limits (with its texts), or no Talmora.exe (whose
// presence tells the launcher that the base install has finished).
[[nodiscard]] core::Status CheckBaseFiles(const std::vector<GameFile>& files);

// Writes base/base-<build>.zip into the site and describes it. Entries are deflated where
// that makes them smaller and stored otherwise, and are recorded as plain files. The
// package is renamed into place only once it is complete and passes the launcher's rules.
[[nodiscard]] core::Expected<manifest::Base> WriteBasePackage(const core::Context& ctx,
                                                              const Site& site, int64_t build,
                                                              const std::vector<GameFile>& files,
                                                              const ProgressFunc& progress);

}  // namespace talmora::publish
