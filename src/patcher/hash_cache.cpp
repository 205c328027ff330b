#include "patcher/hash_cache.h"

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "patcher/paths.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace {

using nlohmann::json;

// Far above the cache of any real game folder (about 150 bytes per file); a larger file
// is treated as damaged and never read.
constexpr int64_t maxCacheFileSize = int64_t{128} << 20;

std::optional<int64_t> asInt64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

std::optional<cacheEntry> decodeEntry(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto size = value.find("size");
  auto mtime = value.find("mtime");
  auto sha256 = value.find("sha256");
  if (size == value.end() || mtime == value.end() || sha256 == value.end()) return std::nullopt;
  auto sizeValue = asInt64(*size);
  auto mtimeValue = asInt64(*mtime);
  if (!sizeValue || !mtimeValue || !sha256->is_string()) return std::nullopt;
  return cacheEntry{*sizeValue, *mtimeValue, sha256->get<std::string>()};
}

// All entries or nothing: a file damaged anywhere is not trusted anywhere.
std::optional<cacheEntries> decodeCache(std::string_view bytes) {
  const json doc = json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto files = doc.find("files");
  if (files == doc.end() || !files->is_object()) return std::nullopt;
  cacheEntries entries;
  entries.reserve(files->size());
  for (const auto& [path, value] : files->items()) {
    auto entry = decodeEntry(value);
    if (!entry) return std::nullopt;
    entries.insert_or_assign(path, std::move(*entry));
  }
  return entries;
}

core::Expected<std::string> encodeCache(const cacheEntries& entries) {
  try {
    json files = json::object();
    for (const auto& [path, entry] : entries) {
      files[path] = {{"size", entry.Size}, {"mtime", entry.MTime}, {"sha256", entry.SHA256}};
    }
    return json{{"files", std::move(files)}}.dump();
  } catch (const json::exception& e) {
    return core::Failf("encode hash cache: {}", e.what());
  }
}

}  // namespace

std::optional<std::string> hashCache::get(std::string_view path, int64_t size,
                                          int64_t mtime) const {
  std::lock_guard lock(mu);
  auto it = Entries.find(path);
  if (it == Entries.end() || it->second.Size != size || it->second.MTime != mtime) {
    return std::nullopt;
  }
  return it->second.SHA256;
}

void hashCache::put(std::string_view path, int64_t size, int64_t mtime, std::string sha256) {
  cacheEntry entry{size, mtime, std::move(sha256)};
  std::lock_guard lock(mu);
  auto it = Entries.find(path);
  if (it != Entries.end()) {
    it->second = std::move(entry);
  } else {
    Entries.emplace(std::string(path), std::move(entry));
  }
}

void hashCache::drop(std::string_view path) {
  std::lock_guard lock(mu);
  if (auto it = Entries.find(path); it != Entries.end()) Entries.erase(it);
}

cacheEntries hashCache::snapshot() const {
  std::lock_guard lock(mu);
  return Entries;
}

std::string cachePath(const Updater& u) {
  return (std::filesystem::path(stateDir(u)) / "hashcache.json").string();
}

hashCache loadCache(const Updater& u) {
  const std::string path = cachePath(u);
  // Sized first so that a huge file is refused without reading it.
  auto status = platform::Stat(path);
  if (!status || status->Type != platform::FileType::Regular || status->Size > maxCacheFileSize) {
    return hashCache();
  }
  auto bytes = core::ReadFile(path, static_cast<size_t>(maxCacheFileSize));
  if (!bytes) return hashCache();
  try {
    auto entries = decodeCache(*bytes);
    if (!entries) return hashCache();
    return hashCache(std::move(*entries));
  } catch (const std::exception&) {
    return hashCache();  // out of memory or a decoder fault: start over, as with damage
  }
}

core::Status saveCache(const Updater& u, hashCache& cache, const pathSet& keep) {
  core::Expected<std::string> bytes;
  {
    std::lock_guard lock(cache.mu);
    std::erase_if(cache.Entries, [&keep](const auto& item) { return !keep.contains(item.first); });
    bytes = encodeCache(cache.Entries);
  }
  if (!bytes) return core::Fail(bytes.error());
  return core::WriteFileAtomic(cachePath(u), *bytes);
}

}  // namespace talmora::patcher
