#include "patcher/plan.h"

#include <mutex>
#include <thread>

#include "core/handoff.h"
#include "patcher/hashing.h"
#include "patcher/paths.h"
#include "patcher/tracker.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace {

using fileQueue = core::HandOff<const manifest::File*>;

// The download half of a plan, filled by the checking workers.
struct downloadList {
  // Guards files and bytes.
  std::mutex mu;
  std::vector<manifest::File> files;
  int64_t bytes = 0;

  void add(const manifest::File& file) {
    std::lock_guard lock(mu);
    files.push_back(file);
    bytes += file.Size;
  }
};

void checkFiles(const Updater& u, fileQueue& queue, hashCache& cache, downloadList& downloads,
                tracker& progress) {
  while (auto file = queue.Take()) {
    if (needsDownload(u, **file, cache)) downloads.add(**file);
    // After the list's lock is released: reports never wait for it.
    progress.fileDone((*file)->Path);
  }
}

// Hands the files over one at a time until all are taken or the context ends.
void compareFiles(const Updater& u, const core::Context& ctx, const manifest::Manifest& m,
                  hashCache& cache, downloadList& downloads, tracker& progress) {
  fileQueue queue;
  std::vector<std::jthread> workers;
  // Declared after the workers, so it runs first on every way out (a failed thread start
  // included): closing releases the workers before the jthreads join them.
  struct closeOnExit {
    fileQueue& queue;
    ~closeOnExit() { queue.Close(); }
  } closer{queue};
  workers.reserve(hashWorkers);
  for (int i = 0; i < hashWorkers; ++i) {
    workers.emplace_back(checkFiles, std::cref(u), std::ref(queue), std::ref(cache),
                         std::ref(downloads), std::ref(progress));
  }
  for (const manifest::File& file : m.Files) {
    if (!queue.Put(ctx, &file)) break;
  }
}

std::vector<std::string> presentDeletes(const Updater& u, const manifest::Manifest& m) {
  std::vector<std::string> deletes;
  for (const std::string& path : m.Delete) {
    // The link itself is what gets deleted, so a link is judged without following it.
    auto status = platform::Lstat(localPath(u, path));
    if (status && status->Type != platform::FileType::Directory) deletes.push_back(path);
  }
  return deletes;
}

}  // namespace

bool needsDownload(const Updater& u, const manifest::File& file, hashCache& cache) {
  const std::string path = localPath(u, file.Path);
  auto status = platform::Stat(path);
  if (!status || status->Type != platform::FileType::Regular || status->Size != file.Size) {
    cache.drop(file.Path);
    return true;
  }
  if (auto cached = cache.get(file.Path, status->Size, status->MTime)) {
    return *cached != file.SHA256;
  }
  auto hash = hashFile(u, path);
  if (!hash) {
    cache.drop(file.Path);
    return true;
  }
  const bool stale = *hash != file.SHA256;
  cache.put(file.Path, status->Size, status->MTime, std::move(*hash));
  return stale;
}

core::Expected<Plan> plan(const Updater& u, const core::Context& ctx, const manifest::Manifest& m,
                          hashCache& cache, const ProgressFunc& progress) {
  tracker verifying("verifying", static_cast<int>(m.Files.size()), 0, progress);
  downloadList downloads;
  compareFiles(u, ctx, m, cache, downloads, verifying);
  if (auto err = ctx.Err()) return core::Fail(*err);
  return Plan{
      .Downloads = std::move(downloads.files),
      .Deletes = presentDeletes(u, m),
      .Bytes = downloads.bytes,
  };
}

}  // namespace talmora::patcher
