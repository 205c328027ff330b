#include <filesystem>

#include "patcher/apply.h"
#include "patcher/base_install.h"
#include "patcher/hash_cache.h"
#include "patcher/paths.h"
#include "patcher/plan.h"
#include "patcher/server_access.h"
#include "patcher/state.h"
#include "platform/file_lock.h"

namespace talmora::patcher {
namespace {

using RunOutcome = std::pair<Result, std::optional<core::Error>>;

// Saves the hash cache on every way out of the run once the cache is loaded, so that a
// failed run does not hash the same files again next time.
class cacheSaver {
 public:
  cacheSaver(const Updater& u, hashCache& cache, pathSet keep)
      : u_(u), cache_(cache), keep_(std::move(keep)) {}
  ~cacheSaver() { (void)saveCache(u_, cache_, keep_); }
  cacheSaver(const cacheSaver&) = delete;
  cacheSaver& operator=(const cacheSaver&) = delete;

 private:
  const Updater& u_;
  hashCache& cache_;
  pathSet keep_;
};

// The base package when the game is not there yet. Only lack of space and cancellation end
// the run; any other failure falls back to installing file by file.
std::optional<core::Error> baseStep(const Updater& u, const core::Context& ctx,
                                    const ProgressFunc& progress, Result& result) {
  if (!needsBase(u)) return std::nullopt;
  auto installed = installBase(u, ctx, progress);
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
  if (auto err = baseStep(u, ctx, progress, result)) return err;

  auto m = fetchManifest(u, ctx);
  if (!m) return m.error();
  if (m->Build < u.InstalledBuild()) return ErrRollback;
  result.Build = m->Build;

  std::error_code ec;
  std::filesystem::create_directories(u.GameDir, ec);
  if (ec) return core::OsError("mkdir", u.GameDir, ec);

  hashCache cache = loadCache(u);
  pathSet keep;
  for (const manifest::File& f : m->Files) keep.insert(f.Path);
  cacheSaver saver(u, cache, std::move(keep));

  auto p = plan(u, ctx, *m, cache, progress);
  if (!p) return p.error();
  u.Log.Info("update planned", {{"build", m->Build},
                                {"download", p->Downloads.size()},
                                {"bytes", p->Bytes},
                                {"delete", p->Deletes.size()}});
  if (auto applied = apply(u, ctx, *p, cache, progress, result); !applied) {
    return applied.error();
  }
  if (auto saved = saveState(u, m->Build); !saved) return saved.error();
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
