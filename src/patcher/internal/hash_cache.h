// The remembered SHA-256 of installed files, trusted while a file's size and last-write
// time are unchanged, so that checking an unchanged folder reads no file content.
// get/put/drop are safe from any number of threads; saveCache runs after they stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/error.h"
#include "manifest/manifest.h"
#include "patcher/updater.h"

namespace talmora::patcher {

// Heterogeneous lookup: workers ask with the manifest's string without copying it.
struct pathHash {
  using is_transparent = void;
  size_t operator()(std::string_view path) const { return std::hash<std::string_view>{}(path); }
};

struct cacheEntry {
  int64_t Size = 0;
  int64_t MTime = 0;  // nanoseconds since the Unix epoch
  std::string SHA256;

  friend bool operator==(const cacheEntry&, const cacheEntry&) = default;
};

using cacheEntries = std::unordered_map<std::string, cacheEntry, pathHash, std::equal_to<>>;
// Views of paths the caller keeps alive (a manifest's): a copy of every path of a large
// folder would cost megabytes for a set that is only read.
using pathSet = std::unordered_set<std::string_view, pathHash, std::equal_to<>>;

class hashCache {
 public:
  hashCache() = default;
  explicit hashCache(cacheEntries entries) : Entries(std::move(entries)) {}

  // The cached hash of `path`, only when both size and time equal the remembered ones.
  [[nodiscard]] std::optional<std::string> get(std::string_view path, int64_t size,
                                               int64_t mtime) const;
  // Whether the cached hash of `path` equals `sha256`, only when both size and time equal
  // the remembered ones; nothing otherwise. Copies no hash: a check of a cached folder asks
  // this once per file from several threads.
  [[nodiscard]] std::optional<bool> vouches(std::string_view path, int64_t size, int64_t mtime,
                                            std::string_view sha256) const;
  // Stores or replaces the entry of `path`.
  void put(std::string_view path, int64_t size, int64_t mtime, std::string sha256);
  // Forgets `path`; nothing happens when it is not cached.
  void drop(std::string_view path);
  // Makes room for `count` entries at once, so that a first check of a large folder does not
  // rehash the map, under the lock, again and again while workers wait.
  void reserve(size_t count);
  // A copy of every entry, taken under the lock.
  [[nodiscard]] cacheEntries snapshot() const;

 private:
  friend core::Status saveCache(const Updater& u, hashCache& cache, const pathSet& keep);
  friend core::Status saveCache(const Updater& u, hashCache& cache,
                                std::span<const manifest::File> keep, bool everyKeptCached);
  // Forgets every path not in `keep`.
  void prune(const pathSet& keep);
  // Writes hashcache.json unless it holds these entries already.
  [[nodiscard]] core::Status store(const Updater& u);

  // Guards Entries. Shared for lookups: a check of a cached folder is nearly all lookups
  // from several threads at once, which an exclusive lock would make queue and sleep.
  mutable std::shared_mutex mu;
  cacheEntries Entries;
  // Guarded by mu. False while Entries equal what the file held when it was read (or last
  // written): saveCache then leaves the file alone.
  bool changed = true;
  // Guarded by mu. Size and last-write time of hashcache.json when Entries matched it.
  std::optional<std::pair<int64_t, int64_t>> loadedFile;

  friend hashCache loadCache(const Updater& u);
  // A cache read from a file of this size and last-write time.
  hashCache(cacheEntries entries, std::pair<int64_t, int64_t> file)
      : Entries(std::move(entries)), changed(false), loadedFile(file) {}
};

// <game>/.talmora/hashcache.json
[[nodiscard]] std::string cachePath(const Updater& u);

// The cache as last saved. Never fails: a missing, unreadable, oversized or malformed file
// gives an empty cache, and no entry of a damaged file survives.
[[nodiscard]] hashCache loadCache(const Updater& u);

// Forgets every path not in `keep`, then replaces hashcache.json whole, unless the file
// already holds exactly these entries: unchanged since loadCache read it (or this function
// wrote it) and no entry put, changed or dropped since.
[[nodiscard]] core::Status saveCache(const Updater& u, hashCache& cache, const pathSet& keep);
// The same, keeping the paths of a manifest's files (distinct, as a valid manifest's are).
// `everyKeptCached` says that each of them is known to have an entry (a check that planned
// no download leaves one for every file), which spares a lookup per file.
[[nodiscard]] core::Status saveCache(const Updater& u, hashCache& cache,
                                     std::span<const manifest::File> keep,
                                     bool everyKeptCached = false);

}  // namespace talmora::patcher
