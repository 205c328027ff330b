#include "patcher/internal/apply.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "core/worker_pool.h"
#include "patcher/internal/download.h"
#include "patcher/internal/install.h"
#include "patcher/paths.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;

// The distinct contents of a plan in plan order, each with the paths that share it.
struct contentGroups {
  std::vector<manifest::File> distinct;
  std::map<std::string, std::vector<std::string>> paths;  // by SHA-256
};

contentGroups groupByContent(const Plan& plan) {
  contentGroups g;
  for (const manifest::File& f : plan.Downloads) {
    auto& rels = g.paths[f.SHA256];
    if (rels.empty()) g.distinct.push_back(f);
    rels.push_back(f.Path);
  }
  return g;
}

// Gives every content to the workers, one at a time, in order, until done or the run
// context ends. Gives the first worker's failure, else the caller's cancellation.
core::Status downloadAll(const Updater& u, const core::Context& ctx, applyState& st,
                         const contentGroups& groups) {
  std::vector<const manifest::File*> contents;
  contents.reserve(groups.distinct.size());
  for (const manifest::File& f : groups.distinct) contents.push_back(&f);
  core::WorkerPool<const manifest::File*> pool(
      ctx, [&](const core::Context& runCtx, int, const manifest::File* f) {
        return fetchAndInstall(u, runCtx, st, *f, groups.paths.at(f->SHA256));
      });
  // Free workers claim the next content themselves: thousands of small files each paid two
  // thread wake-ups for a hand-over, a tenth of the time on two cores.
  return pool.RunEach(static_cast<int>(std::min<size_t>(downloadWorkers, contents.size())),
                      contents);
}

core::Status deletePlanned(const Updater& u, const Plan& plan, hashCache& cache, Result& result) {
  for (const std::string& rel : plan.Deletes) {
    const std::string path = localPath(u, rel);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return core::Fail(NewLockedError(rel, core::OsError("remove", path, ec)));
    }
    cache.drop(rel);
    ++result.FilesDeleted;  // a file that was already gone counts as deleted
  }
  return {};
}

core::Status installPendingSelf(const Updater& u, const selfPending& self, hashCache& cache,
                                Result& result) {
  for (const std::string& rel : self.rels) {
    if (auto swapped = installSelf(u, self.tmp, rel); !swapped) return swapped;
    result.RestartRequired = result.RestartRequired || isRunningExe(u, rel);
    recordInstalled(u, cache, rel, self.file);
  }
  return {};
}

}  // namespace

core::Status apply(const Updater& u, const core::Context& ctx, const Plan& plan, hashCache& cache,
                   const ProgressFunc& progress, Result& result) {
  cleanTmp(u, plan);
  tracker trk("downloading", static_cast<int>(plan.Downloads.size()), plan.Bytes, progress);
  applyState st{.cache = cache, .trk = trk};
  if (auto done = downloadAll(u, ctx, st, groupByContent(plan)); !done) return done;

  // Every worker has ended: st is read without its lock from here on.
  result.FilesUpdated = static_cast<int>(plan.Downloads.size());
  result.BytesDownloaded = plan.Bytes;
  if (st.self) {
    if (auto swapped = installPendingSelf(u, *st.self, cache, result); !swapped) return swapped;
  }
  return deletePlanned(u, plan, cache, result);
}

core::Status fetchAndInstall(const Updater& u, const core::Context& ctx, applyState& st,
                             const manifest::File& f, const std::vector<std::string>& rels) {
  const std::string& current = rels.front();
  auto tmp = download(u, ctx, f, [&](int64_t delta) { st.trk.bytes(delta, current); });
  if (!tmp) return core::Fail(tmp.error());

  std::vector<std::string> selfRels, regular;
  for (const std::string& rel : rels) (isSelf(rel) ? selfRels : regular).push_back(rel);
  for (size_t i = 0; i < regular.size(); ++i) {
    // The last regular path takes the temporary file itself unless the launcher still needs it.
    const bool last = i + 1 == regular.size() && selfRels.empty();
    if (auto put = install(u, *tmp, regular[i], last ? keepTmp::no : keepTmp::yes); !put) {
      return put;
    }
    recordInstalled(u, st.cache, regular[i], f);
    st.trk.fileDone(regular[i]);
  }
  if (!selfRels.empty()) {
    {
      std::lock_guard lock(st.mu);
      st.self = selfPending{.file = f, .tmp = *tmp, .rels = selfRels};
    }
    st.trk.fileDone(selfRels.front());
  }
  return {};
}

void recordInstalled(const Updater& u, hashCache& cache, const std::string& manifestPath,
                     const manifest::File& f) {
  auto st = platform::Stat(localPath(u, manifestPath));
  if (st) cache.put(manifestPath, st->Size, st->MTime, f.SHA256);
}

void cleanTmp(const Updater& u, const Plan& plan) {
  std::set<std::string, std::less<>> wanted;
  for (const manifest::File& f : plan.Downloads) wanted.insert(f.SHA256);
  // Advanced with an error code: the iterator's own ++ throws when a read of the folder fails.
  std::error_code ec;
  for (fs::directory_iterator it(tmpDir(u), ec), end; !ec && it != end; it.increment(ec)) {
    if (wanted.contains(it->path().filename().string())) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

}  // namespace talmora::patcher
