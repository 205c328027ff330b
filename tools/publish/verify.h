// Checking a site folder the way the launcher will check what it downloads from it.
// Called from one thread; it starts worker threads and has ended them on return.
#pragma once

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

struct SiteReport {
  int64_t Build = 0;
  size_t Files = 0;
  size_t Contents = 0;  // distinct contents checked
  std::optional<manifest::Base> Base;
  size_t BaseEntries = 0;
  std::vector<std::string> Warnings;  // sound for the launcher, but probably not meant
};

// Signatures, document rules, every content's presence, size and digest, and the base
// package's size, digest and entries (each unpacked once, so its checksums are tested).
// The first failure is returned with the launcher's own text where the launcher has one.
// A site without base.json is sound: the launcher then installs file by file.
[[nodiscard]] core::Expected<SiteReport> VerifySite(const core::Context& ctx,
                                                    const manifest::PublicKey& key,
                                                    const std::filesystem::path& siteDir,
                                                    int workers, const ProgressFunc& progress);

}  // namespace talmora::publish
