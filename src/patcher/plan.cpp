#include "patcher/internal/plan.h"

#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/worker_pool.h"
#include "patcher/hashing.h"
#include "patcher/paths.h"
#include "patcher/tracker.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace {

// Consecutive manifest files handed over together. A hand-over costs two thread wake-ups,
// many times what a cached file's check costs: with runs of 64 files or 256 KiB, the hand-
// overs alone took a quarter of a 100,000-file re-check, and after a base install (files of
// 256 KiB, one per run) nearly all of its 0.12 s. A run stays small enough (by count, and by
// bytes that may need hashing: 16 MiB hash in about 15 ms) that the workers stay evenly
// loaded, reports keep flowing and an ended context stops new work within one run.
using fileRun = std::span<const manifest::File>;
constexpr size_t runMaxFiles = 256;
constexpr int64_t runMaxBytes = int64_t{16} << 20;

// The length of the run that starts `files`: at least one file.
size_t runLength(fileRun files) {
  size_t n = 1;
  int64_t bytes = files[0].Size;
  while (n < files.size() && n < runMaxFiles && bytes + files[n].Size <= runMaxBytes) {
    bytes += files[n].Size;
    ++n;
  }
  return n;
}

// Statuses of installed files, looked up from their folder held open: consecutive manifest
// files mostly share a folder, and a stat from it walks one name instead of the whole path.
// Falls back to the whole path when a folder cannot be opened, so every answer is the one
// Stat of the file's path would give.
class folderStats {
 public:
  explicit folderStats(const Updater& u) : u(u) {}

  core::Expected<platform::FileStatus> stat(std::string_view manifestPath) {
    const size_t slash = manifestPath.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view() : manifestPath.substr(0, slash);
    if (!tried || folder != openName) {
      open.reset();
      openName = folder;
      tried = true;
      auto handle = platform::Folder::Open(folder.empty() ? u.GameDir : localPath(u, folder));
      if (handle) open = std::move(*handle);
    }
    if (!open) return platform::Stat(localPath(u, manifestPath));
    return open->Stat(manifestPath.substr(slash == std::string_view::npos ? 0 : slash + 1));
  }

 private:
  const Updater& u;
  bool tried = false;    // a folder was tried: `openName` is set
  std::string openName;  // the manifest folder `open` holds, or failed to open
  std::optional<platform::Folder> open;
};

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

// Checks one run of files: each one's verdict goes to the list, then the run's reports, one
// per file in order. Reported together: on a cached check a file takes one stat, and taking
// the progress lock for each one kept the workers queueing on it. A run holds at most
// runMaxBytes to hash, so its reports are never held back for long.
core::Status checkRun(const Updater& u, fileRun run, hashCache& cache, downloadList& downloads,
                      tracker& progress) {
  std::array<std::string_view, runMaxFiles> names;
  size_t checked = 0;
  folderStats stats(u);
  for (const manifest::File& file : run) {
    if (needsDownload(u, file, cache, stats.stat(file.Path))) downloads.add(file);
    names[checked++] = file.Path;
  }
  // After the list's lock is released: reports never wait for it.
  progress.filesDone(std::span(names.data(), checked));
  return {};
}

// Hands the files over in manifest order, one run at a time, until all are taken or the
// context ends. Fails with the context's error, or when a checking thread cannot start.
core::Status compareFiles(const Updater& u, const core::Context& ctx, const manifest::Manifest& m,
                          hashCache& cache, downloadList& downloads, tracker& progress) {
  core::WorkerPool<fileRun> pool(ctx, [&](const core::Context&, int, fileRun run) {
    return checkRun(u, run, cache, downloads, progress);
  });
  pool.Start(hashWorkers);
  for (fileRun rest(m.Files); !rest.empty();) {
    const size_t n = runLength(rest);
    if (!pool.Put(rest.first(n))) break;
    rest = rest.subspan(n);
  }
  return pool.Wait();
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

bool needsDownload(const Updater& u, const manifest::File& file, hashCache& cache,
                   const core::Expected<platform::FileStatus>& status) {
  if (!status || status->Type != platform::FileType::Regular || status->Size != file.Size) {
    cache.drop(file.Path);
    return true;
  }
  if (auto same = cache.vouches(file.Path, status->Size, status->MTime, file.SHA256)) {
    return !*same;
  }
  auto hash = hashFile(u, localPath(u, file.Path));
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
  cache.reserve(m.Files.size());
  if (auto compared = compareFiles(u, ctx, m, cache, downloads, verifying); !compared) {
    return core::Fail(compared.error());
  }
  return Plan{
      .Downloads = std::move(downloads.files),
      .Deletes = presentDeletes(u, m),
      .Bytes = downloads.bytes,
  };
}

}  // namespace talmora::patcher
