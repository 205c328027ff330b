// Installing the game from the base package on a first install: signed description, disk
// space, download, verification with one fresh download when corrupt, extraction. Runs on
// the update run's thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/updater.h"

namespace talmora::patcher {

class hashCache;

inline constexpr uint64_t diskFactorNum = 22;
inline constexpr uint64_t diskFactorDen = 10;

// True only when the game folder has no Talmora.exe entry at all.
[[nodiscard]] bool needsBase(const Updater& u);
// With `learned`, the installed files' hashes go there as extractBase learns them.
[[nodiscard]] core::Status installBase(const Updater& u, const core::Context& ctx,
                                       const ProgressFunc& progress, hashCache* learned = nullptr);
// base.json and its signature, verified and validated.
[[nodiscard]] core::Expected<manifest::Base> fetchBase(const Updater& u, const core::Context& ctx);
// The drive must hold 22/10 of the package, less what is already downloaded.
[[nodiscard]] core::Status checkDiskSpace(const Updater& u, const manifest::Base& base);
// Removes the package and its resume and complete records, ignoring every failure.
void discardBase(const Updater& u);

}  // namespace talmora::patcher
