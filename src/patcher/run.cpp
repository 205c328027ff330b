#include <exception>
#include <filesystem>
#include <memory>
#include <span>

#include "core/thread_start.h"
#include "patcher/internal/apply.h"
#include "patcher/internal/base_install.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/internal/plan.h"
#include "patcher/internal/state.h"
#include "patcher/paths.h"
#include "patcher/server_access.h"
#include "platform/file_lock.h"
#include "platform/filesystem.h"

namespace talmora::patcher {
namespace {

using RunOutcome = std::pair<Result, std::optional<core::Error>>;

// The records of a run: state.json, and the hash cache, saved on every way out once it is
// loaded so that a failed run does not hash the same files again next time. Both describe
// installed files, so whatever the run installed is made durable before either is
// written: after a power cut neither may vouch for data that never reached the disk.
class runRecords {
 public:
  runRecords(const Updater& u, hashCache& cache, std::span<const manifest::File> keep,
             bool installed)
      : u(u), cache(cache), keep(keep), installed(installed) {}
  ~runRecords() {
    if (durable()) (void)saveCache(u, cache, keep, everyFileCached);
  }
  runRecords(const runRecords&) = delete;
  runRecords& operator=(const runRecords&) = delete;

  // Files are about to be installed or deleted.
  void installing() { installed = true; }
  // The check found every file as the manifest has it, so each has a cache entry, and
  // nothing later drops one: deletions name other paths than files.
  void everyFileChecked() { everyFileCached = true; }
  [[nodiscard]] core::Status saveState(int64_t build) {
    if (auto synced = durable(); !synced) return synced;
    return patcher::saveState(u, build);
  }

 private:
  // One flush of the game folder's file system, not an fsync of every installed file and
  // folder: measured (bench/durability_cost) at 0.1 s against 1 s for 2,000 files of 64 KiB
  // and 0.6 s against 35 s for 100,000 small files. It also flushes others' pending writes
  // on that drive; even so it was the cheaper by far.
  core::Status durable() {
    if (!installed) return {};
    installed = false;
    auto synced = platform::SyncFileSystem(u.GameDir);
    if (!synced) {
      u.Log.Warn("cannot flush the installed files to disk", {{"err", synced.error()}});
      failed = synced.error();
    }
    if (failed) return core::Fail(*failed);
    return {};
  }

  const Updater& u;
  hashCache& cache;
  std::span<const manifest::File> keep;  // the manifest's files, which outlive the records
  bool installed;
  bool everyFileCached = false;
  std::optional<core::Error> failed;  // a failed flush: the records are not written
};

// The base package when the game is not there yet. Only lack of space and cancellation end
// the run; any other failure falls back to installing file by file.
// The hashes of the files it unpacked go to `learned`.
std::optional<core::Error> baseStep(const Updater& u, const core::Context& ctx,
                                    const ProgressFunc& progress, Result& result, bool& tried,
                                    hashCache& learned) {
  if (!needsBase(u)) return std::nullopt;
  tried = true;  // even a failed install may have unpacked files
  auto installed = installBase(u, ctx, progress, &learned);
  if (installed) {
    result.BaseInstalled = true;
    return std::nullopt;
  }
  if (auto err = ctx.Err()) return err;
  if (core::Is(installed.error(), ErrDiskSpace)) return installed.error();
  u.Log.Warn("base package not used, installing file by file", {{"err", installed.error()}});
  return std::nullopt;
}

// Only one run at a time may change a game folder: the launcher and talmora-update, or two
// of either, would otherwise share tmp, the base package and its resume record. Held until
// the run returns; a second run gets ErrUpdateInProgress at once.
core::Expected<platform::FileLock> lockGameFolder(const Updater& u) {
  std::error_code ec;
  std::filesystem::create_directories(stateDir(u), ec);
  if (ec) return core::Fail(core::OsError("mkdir", stateDir(u), ec));
  auto lock = platform::FileLock::TryLock(updateLockPath(u));
  if (!lock) return core::Fail(lock.error());
  if (!*lock) return core::Fail(ErrUpdateInProgress);
  return std::move(**lock);
}

// The steps of a run, in their order; `result` holds what they reached.
std::optional<core::Error> runSteps(const Updater& u, const core::Context& ctx,
                                    const ProgressFunc& progress, Result& result) {
  if (u.PubKey.size() != 32) return ErrNotConfigured;
  auto lock = lockGameFolder(u);  // before anything else touches the folder
  if (!lock) return lock.error();
  CleanupOld(u.GameDir);
  bool baseTried = false;
  hashCache unpacked;  // what the base package's install learned about the files it wrote
  if (auto err = baseStep(u, ctx, progress, result, baseTried, unpacked)) return err;

  auto m = fetchUncheckedManifest(u, ctx);
  if (!m) return m.error();
  // The cache is read while the manifest is validated: each is a good part of a large
  // folder's re-check, and they can use both cores. The manifest's raw bytes are gone by
  // now, so the two do not add up in memory as they would beside the fetch. Reading the
  // cache early reads the same bytes: only the run's records write it, and the folder lock
  // keeps other runs out. Without a thread for it, it is read in turn below.
  std::unique_ptr<hashCache> early;
  auto reader = core::StartThread([&u, &early] {
    try {
      early.reset(new hashCache(loadCache(u)));  // not movable: made in place
    } catch (const std::exception&) {
      // Out of memory: the read in turn below meets it again and fails the run.
    }
  });
  auto checked = checkManifest(*m);
  if (reader) reader->join();
  if (!checked) return checked.error();
  if (m->Build < u.InstalledBuild()) return ErrRollback;
  result.Build = m->Build;

  std::error_code ec;
  std::filesystem::create_directories(u.GameDir, ec);
  if (ec) return core::OsError("mkdir", u.GameDir, ec);

  const std::unique_ptr<hashCache> loaded =
      early ? std::move(early) : std::unique_ptr<hashCache>(new hashCache(loadCache(u)));
  hashCache& cache = *loaded;
  // Added to the cache rather than saved on their own: the file still changes only when
  // the run's records are written, and the check below finds them as if it had hashed.
  for (auto& [path, entry] : unpacked.snapshot()) {
    cache.put(path, entry.Size, entry.MTime, std::move(entry.SHA256));
  }
  runRecords records(u, cache, m->Files, baseTried);

  auto p = plan(u, ctx, *m, cache, progress);
  if (!p) return p.error();
  if (!p->Downloads.empty() || !p->Deletes.empty()) records.installing();
  if (p->Downloads.empty()) records.everyFileChecked();
  u.Log.Info("update planned", {{"build", m->Build},
                                {"download", p->Downloads.size()},
                                {"bytes", p->Bytes},
                                {"delete", p->Deletes.size()}});
  if (auto applied = apply(u, ctx, *p, cache, progress, result); !applied) {
    return applied.error();
  }
  if (auto saved = records.saveState(m->Build); !saved) return saved.error();
  return std::nullopt;
}

}  // namespace

RunOutcome Updater::Run(const core::Context& ctx, const ProgressFunc& progress) const {
  Result result;
  try {
    auto err = runSteps(*this, ctx, progress, result);
    return {result, std::move(err)};
  } catch (const std::exception& e) {
    // A library that throws (a folder iterator, an allocation, a callback) fails this run;
    // it must not end the process from the session's background thread.
    return {result, core::Error::New(e.what())};
  }
}

}  // namespace talmora::patcher
