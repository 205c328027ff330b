#include "patcher/base_extract.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_set>

#include "core/text.h"
#include "core/worker_pool.h"
#include "patcher/hashing.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/paths.h"
#include "platform/file_status.h"
#include "platform/output_file.h"

namespace talmora::patcher {
namespace fs = std::filesystem;
namespace {

constexpr uint8_t opsysDos = 0x00, opsysUnix = 0x03, opsysNtfs = 0x0a, opsysVfat = 0x0e,
                  opsysMacOS = 0x13;
constexpr uint32_t msdosFolder = 0x10;
constexpr size_t copyBufSize = 256 * 1024;

// The type recorded by the system that made the entry; others count as plain files.
bool isRegularFile(const rawEntry& e) {
  switch (e.opsys) {
    case opsysUnix:
    case opsysMacOS: {
      // The zip format stores the Unix mode in the upper half, with the file type in the
      // same bits on every host: 0170000 masks it, 0100000 is a regular file.
      const uint32_t type = (e.attributes >> 16) & 0170000;
      return type == 0 || type == 0100000;
    }
    case opsysDos:
    case opsysNtfs:
    case opsysVfat:
      return (e.attributes & msdosFolder) == 0;
    default:
      return true;
  }
}

core::Status checkFileEntry(const rawEntry& e, int64_t& total,
                            std::unordered_set<std::string>& seen) {
  if (auto valid = manifest::ValidPath(e.name); !valid) {
    return core::Failf("{}: package entry: {}", ErrInvalidManifest, valid.error().Message());
  }
  if (!isRegularFile(e)) {
    return core::Failf("{}: package entry {} is not a regular file", ErrInvalidManifest,
                       core::Quote(e.name));
  }
  if (e.size > maxEntrySize) {
    return core::Failf("{}: package entry {} is too large", ErrInvalidManifest,
                       core::Quote(e.name));
  }
  total += e.size;
  if (total > maxTotalSize) return core::Failf("{}: package is too large", ErrInvalidManifest);
  if (!seen.insert(core::ToLower(e.name)).second) {
    return core::Failf("{}: package entry {} is duplicated", ErrInvalidManifest,
                       core::Quote(e.name));
  }
  return {};
}

// Copies the entry into `out`, reading no more than size + 1 bytes and asking the
// context before every read; every byte written also goes to `hash` when there is one.
core::Expected<int64_t> copyEntry(const core::Context& ctx, ZipEntryReader& in,
                                  platform::OutputFile& out, int64_t size, sha256Stream* hash) {
  thread_local std::vector<char> buffer(copyBufSize);
  int64_t copied = 0;
  const int64_t limit = size + 1;
  while (copied < limit) {
    if (auto err = ctx.Err()) return core::Fail(*err);
    const size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), limit - copied));
    auto n = in.Read(std::span(buffer.data(), want));
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    const std::string_view block(buffer.data(), *n);
    if (auto written = out.Write(block); !written) return core::Fail(written.error());
    if (hash) hash->update(block);
    copied += static_cast<int64_t>(*n);
  }
  return copied;
}

// The digest stream of this worker thread when the installed files' hashes are wanted:
// hashing the bytes on their way to the disk spares the check after the install reading
// every file back.
sha256Stream* hasherFor(const Updater& u, const hashCache* learned) {
  if (!learned || u.Hash) return nullptr;  // a Hash setting of its own may hash differently
  thread_local std::optional<sha256Stream> stream;
  if (!stream) {
    auto made = sha256Stream::New();
    if (!made) return nullptr;
    stream = std::move(*made);
  }
  return &*stream;
}

// Puts the installed file's hash into `learned` when the file is as it was written.
void learn(const Updater& u, const zipEntry& entry, sha256Stream* hash, hashCache& learned) {
  auto digest = hash->finish();
  auto status = platform::Stat(localPath(u, entry.rel));
  if (!digest || !status || status->Size != entry.size) return;
  learned.put(entry.rel, status->Size, status->MTime, std::move(*digest));
}

}  // namespace

core::Expected<std::vector<zipEntry>> checkEntries(const std::vector<rawEntry>& entries) {
  std::vector<zipEntry> files;
  std::unordered_set<std::string> seen;
  int64_t total = 0;
  for (const rawEntry& e : entries) {
    if (!e.name.empty() && e.name.back() == '/') {
      const std::string_view folder(e.name.data(), e.name.size() - 1);
      if (auto valid = manifest::ValidPath(folder); !valid) {
        return core::Failf("{}: package entry: {}", ErrInvalidManifest, valid.error().Message());
      }
      continue;
    }
    if (auto ok = checkFileEntry(e, total, seen); !ok) return core::Fail(ok.error());
    files.push_back({e.index, e.name, e.size});
  }
  return files;
}

bool selfExists(const Updater& u) {
  std::error_code ec;
  const auto st = fs::symlink_status(localPath(u, launcherExe), ec);
  return !ec && fs::exists(st);
}

core::Status extractOne(const Updater& u, const core::Context& ctx, ZipArchive& archive,
                        const zipEntry& entry, tracker& trk, hashCache* learned) {
  const std::string target = localPath(u, entry.rel);
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return core::Fail(core::OsError("mkdir", fs::path(target).parent_path().string(), ec));
  if (fs::is_directory(fs::symlink_status(target, ec))) {
    return core::Failf("{} is a folder, expected a file", entry.rel);
  }
  auto reader = archive.OpenEntry(entry.f);
  if (!reader) return core::Failf("{}: {}: {}", ErrCorrupt, entry.rel, reader.error().Message());
  // Unpacked under a name of its own in tmp: a sibling name could be another entry's.
  auto out = platform::OutputFile::CreateUnique(
      tmpDir(u), "extract-",
      isExecutable(entry.rel) ? platform::FileMode::Executable : platform::FileMode::Regular);
  if (!out) return core::Fail(out.error());
  const std::string temp = out->Path();
  sha256Stream* hash = hasherFor(u, learned);
  if (hash) (void)hash->finish();  // starts over: a failed entry may have left bytes in it
  auto copied = copyEntry(ctx, **reader, *out, entry.size, hash);
  auto closed = out->Close();
  core::Status result;
  if (!copied) {
    result = core::Fail(copied.error());
  } else if (!closed) {
    result = closed;
  } else if (*copied != entry.size) {
    result = core::Failf("{}: {}: size differs from its header", ErrCorrupt, entry.rel);
  }
  if (!result) {
    fs::remove(temp, ec);
    return result;
  }
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return core::Fail(NewLockedError(entry.rel, core::OsError("rename", temp + " " + target, ec)));
  }
  if (hash) learn(u, entry, hash, *learned);
  trk.bytes(entry.size, entry.rel);
  trk.fileDone(entry.rel);
  return {};
}

workerArchives::workerArchives(std::string zipPath, std::unique_ptr<ZipArchive> checked)
    : zipPath(std::move(zipPath)), archives(extractWorkers) {
  archives[0] = std::move(checked);
}

core::Expected<ZipArchive*> workerArchives::forWorker(int worker) {
  std::unique_ptr<ZipArchive>& archive = archives[static_cast<size_t>(worker)];
  if (!archive) {
    // The same file passed the full check when it was first opened; its directory is enough.
    auto opened = ZipArchive::Open(zipPath, ZipCheck::Directory);
    if (!opened) {
      return core::Failf("{}: package is not a valid zip: {}", ErrCorrupt,
                         opened.error().Message());
    }
    archive = std::move(*opened);
  }
  return archive.get();
}

core::Status extractAll(const Updater& u, const core::Context& ctx, workerArchives& archives,
                        const std::vector<zipEntry>& entries, tracker& trk, hashCache* learned) {
  // Each worker reads through its own handle: archives are not shared across threads.
  core::WorkerPool<const zipEntry*> pool(
      ctx, [&](const core::Context& derived, int worker, const zipEntry* entry) -> core::Status {
        auto archive = archives.forWorker(worker);
        if (!archive) return core::Fail(archive.error());
        return extractOne(u, derived, **archive, *entry, trk, learned);
      });
  std::vector<const zipEntry*> items;
  items.reserve(entries.size());
  for (const zipEntry& entry : entries) items.push_back(&entry);
  return pool.RunEach(extractWorkers, items);
}

core::Status extractBase(const Updater& u, const core::Context& ctx, const std::string& zipPath,
                         const ProgressFunc& progress, hashCache* learned) {
  { tracker opening("package-install", 0, 0, progress); }
  auto archive = ZipArchive::Open(zipPath);
  if (!archive) {
    return core::Failf("{}: package is not a valid zip: {}", ErrCorrupt, archive.error().Message());
  }
  auto raw = (*archive)->Entries();
  if (!raw) {
    return core::Failf("{}: package is not a valid zip: {}", ErrCorrupt, raw.error().Message());
  }
  auto files = checkEntries(*raw);
  if (!files) return core::Fail(files.error());
  workerArchives archives(zipPath, std::move(*archive));

  const bool keepSelf = selfExists(u);
  std::vector<zipEntry> first, last;
  int64_t totalBytes = 0;
  for (zipEntry& e : *files) {
    totalBytes += e.size;
    if (core::EqualFold(e.rel, clientExe)) {
      last.push_back(std::move(e));
    } else if (!(keepSelf && isSelf(e.rel))) {
      first.push_back(std::move(e));
    }
  }
  tracker trk("package-install", static_cast<int>(files->size()), totalBytes, progress);
  std::error_code ec;
  fs::create_directories(tmpDir(u), ec);
  if (ec) return core::Fail(core::OsError("mkdir", tmpDir(u), ec));
  if (auto ok = extractAll(u, ctx, archives, first, trk, learned); !ok) return ok;
  return extractAll(u, ctx, archives, last, trk, learned);
}

}  // namespace talmora::patcher
