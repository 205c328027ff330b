// Checking and unpacking the base package into the game folder. Called from the update
// run's thread; extractAll starts its own workers and has ended them when it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/tracker.h"
#include "patcher/updater.h"
#include "patcher/zip_archive.h"

namespace talmora::patcher {

class hashCache;

inline constexpr int64_t maxEntrySize = int64_t{1} << 34;  // 16 GiB
inline constexpr int64_t maxTotalSize = int64_t{1} << 36;  // 64 GiB
inline constexpr int extractWorkers = 4;

// One file entry that passed the checks.
struct zipEntry {
  uint64_t f = 0;  // index in the archive
  std::string rel;
  int64_t size = 0;
};

// Refuses the whole package at the first entry that breaks a rule: path rules, special
// file types, size limits, names equal but for letter case. Folder entries are checked
// and dropped.
[[nodiscard]] core::Expected<std::vector<zipEntry>> checkEntries(
    const std::vector<rawEntry>& entries);

// Size, then SHA-256 of the package at baseZipPath against the signed description.
[[nodiscard]] core::Status verifyBase(const Updater& u, const core::Context& ctx,
                                      const manifest::Base& base);

// Unpacks every file with extractWorkers workers; Talmora.exe last, and the launcher's
// own executable left alone when one is already in the game folder. Each file is written
// under a unique name in tmp and renamed into place. With `learned`, and the default Hash
// setting, each installed file's SHA-256 is computed from the bytes as they are written and
// put there with the file's size and last-write time, as checking the file would.
[[nodiscard]] core::Status extractBase(const Updater& u, const core::Context& ctx,
                                       const std::string& zipPath, const ProgressFunc& progress,
                                       hashCache* learned = nullptr);
// One open archive per extraction worker, opened when the worker first needs it.
class workerArchives {
 public:
  // `checked`, the archive that passed the full check, serves the first worker.
  workerArchives(std::string zipPath, std::unique_ptr<ZipArchive> checked);
  [[nodiscard]] core::Expected<ZipArchive*> forWorker(int worker);

 private:
  std::string zipPath;
  std::vector<std::unique_ptr<ZipArchive>> archives;
};

[[nodiscard]] core::Status extractAll(const Updater& u, const core::Context& ctx,
                                      workerArchives& archives,
                                      const std::vector<zipEntry>& entries, tracker& trk,
                                      hashCache* learned = nullptr);
[[nodiscard]] core::Status extractOne(const Updater& u, const core::Context& ctx,
                                      ZipArchive& archive, const zipEntry& entry, tracker& trk,
                                      hashCache* learned = nullptr);
// True when anything named TalmoraLauncher.exe is in the game folder (links not followed).
[[nodiscard]] bool selfExists(const Updater& u);

}  // namespace talmora::patcher
