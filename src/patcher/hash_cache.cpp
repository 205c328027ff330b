#include "patcher/internal/hash_cache.h"

#include <fmt/format.h>

#include <filesystem>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>

#include "core/atomic_file.h"
#include "core/json_cursor.h"
#include "patcher/paths.h"
#include "platform/file_reader.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace {

// Far above the cache of any real game folder (about 150 bytes per file); a larger file
// is treated as damaged and never read.
constexpr int64_t maxCacheFileSize = int64_t{128} << 20;

// Reads hashcache.json event by event straight into the entries: a document tree of a large
// folder's cache costs several allocations per entry and most of the load time. A value of
// the wrong kind anywhere rejects the whole file; keys other than the documented ones are
// skipped with whatever value they hold.
class cacheReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  cacheEntries entries;
  bool sawFiles = false;

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return other();
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool string(string_t& v) override {
    if (skipDepth > 0 || current() != slot::sha256) return other();
    entry.SHA256 = std::move(v);
    seen |= seenSha256;
    return true;
  }
  bool key(string_t& k) override {
    if (skipDepth == 0) field = std::move(k);
    return true;
  }
  bool start_object(std::size_t) override {
    if (startSkipping()) return true;
    switch (current()) {
      case slot::root:
        break;
      case slot::files:
        if (sawFiles) return false;  // a second "files" would merge two caches
        sawFiles = true;
        break;
      case slot::entry:
        path = field;
        entry = {};
        seen = 0;
        break;
      default:
        return false;
    }
    ++depth;
    return true;
  }
  bool end_object() override {
    if (skipDepth > 0) return --skipDepth, true;
    if (depth == 3) {
      if (seen != seenAll) return false;
      entries.insert_or_assign(std::move(path), std::move(entry));
    }
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return startSkipping(); }
  bool end_array() override { return --skipDepth, true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // What the value about to start must be, by where it sits.
  enum class slot { root, files, entry, size, mtime, sha256, ignored };
  static constexpr int seenSize = 1, seenMTime = 2, seenSha256 = 4, seenAll = 7;

  slot current() const {
    switch (depth) {
      case 0:
        return slot::root;
      case 1:
        return field == "files" ? slot::files : slot::ignored;
      case 2:
        return slot::entry;
      default:
        if (field == "size") return slot::size;
        if (field == "mtime") return slot::mtime;
        if (field == "sha256") return slot::sha256;
        return slot::ignored;
    }
  }
  // True when the container about to start is skipped whole (inside a skipped value, or an
  // ignored key's value).
  bool startSkipping() {
    if (skipDepth == 0 && current() != slot::ignored) return false;
    ++skipDepth;
    return true;
  }
  // A scalar with no use here: harmless where it is skipped, fatal where a value is expected.
  bool other() const { return skipDepth > 0 || current() == slot::ignored; }
  bool integer(int64_t v) {
    if (skipDepth > 0) return true;
    switch (current()) {
      case slot::size:
        entry.Size = v;
        seen |= seenSize;
        return true;
      case slot::mtime:
        entry.MTime = v;
        seen |= seenMTime;
        return true;
      default:
        return other();
    }
  }

  int depth = 0;      // 1 inside the document, 2 inside "files", 3 inside an entry
  int skipDepth = 0;  // containers open inside a skipped value
  std::string field;  // the last key read outside skipped values
  std::string path;
  cacheEntry entry;
  int seen = 0;
};

// Reads hashcache.json in the exact shape encodeCache writes (no white space, the three
// keys in their order, plain strings and integers), a block at a time: the file's bytes are
// never in memory whole beside the entries made of them, which set the peak memory of a
// large folder's check. Most loads are of a file this program wrote, so the general
// reader's event calls and string copies are skipped for them. nullopt for a file of any
// other shape, valid or not, or one that cannot be read: the general reader then decides.
class ownShapeReader {
 public:
  explicit ownShapeReader(platform::FileReader& source) : file(source) {}

  std::optional<cacheEntries> read(int64_t fileSize) {
    cacheEntries entries;
    // About 130 bytes per entry: one bucket array sized once instead of rehashing.
    entries.reserve(static_cast<size_t>(fileSize) / 128);
    if (!step([](core::JsonCursor& in) { return in.Literal(R"({"files":{)"); }))
      return std::nullopt;
    bool more = !step([](core::JsonCursor& in) { return in.Literal("}"); });
    while (more) {
      if (!step([&](core::JsonCursor& in) { return entry(in, entries, more); }))
        return std::nullopt;
    }
    if (!step([](core::JsonCursor& in) { return in.Literal("}"); })) return std::nullopt;
    if (used != buffer.size() || refill()) return std::nullopt;  // bytes after the document
    if (failed) return std::nullopt;
    return entries;
  }

 private:
  static constexpr size_t blockSize = size_t{1} << 20;

  // One entry and what follows it: "," before another, "}" after the last.
  static bool entry(core::JsonCursor& in, cacheEntries& entries, bool& more) {
    std::string_view path, sha256;
    cacheEntry entry;
    if (!in.String(path) || !in.Literal(R"(:{"size":)") || !in.Integer(entry.Size) ||
        !in.Literal(R"(,"mtime":)") || !in.Integer(entry.MTime) || !in.Literal(R"(,"sha256":)") ||
        !in.String(sha256) || !in.Literal("}")) {
      return false;
    }
    if (in.Literal(",")) {
      more = true;
    } else if (in.Literal("}")) {
      more = false;
    } else {
      return false;
    }
    entry.SHA256 = sha256;
    entries.insert_or_assign(std::string(path), std::move(entry));
    return true;
  }

  // Runs `parse` over the unread bytes, reading more while it fails only for want of them.
  template <class Parse>
  bool step(Parse parse) {
    while (true) {
      core::JsonCursor in(std::string_view(buffer).substr(used));
      if (parse(in)) {
        used += in.Offset();
        return true;
      }
      if (!in.Truncated() || !refill()) return false;
    }
  }
  // Appends the next block to the unread bytes; false at the end of the file or on an error.
  bool refill() {
    if (ended) return false;
    buffer.erase(0, used);
    used = 0;
    const size_t had = buffer.size();
    buffer.resize(had + blockSize);
    auto n = file.Read(std::span(reinterpret_cast<unsigned char*>(buffer.data() + had), blockSize));
    buffer.resize(had + (n ? *n : 0));
    if (!n) failed = true;
    if (!n || *n < blockSize) ended = true;
    return n && *n > 0;
  }

  platform::FileReader& file;
  std::string buffer;
  size_t used = 0;
  bool ended = false;
  bool failed = false;
};

// All entries or nothing: a file damaged anywhere is not trusted anywhere.
std::optional<cacheEntries> decodeCache(std::string_view bytes) {
  cacheReader reader;
  if (!nlohmann::json::sax_parse(bytes, &reader) || !reader.sawFiles) return std::nullopt;
  return std::move(reader.entries);
}

// JSON string text for `text`. Manifest paths arrive as decoded JSON text, so they are valid
// UTF-8 and pass through unchanged apart from the characters JSON requires escaped.
void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    } else {
      out += ch;
    }
  }
  out += '"';
}

// Written by hand rather than through a document tree: the cache of a large folder has
// hundreds of thousands of entries, and a tree costs several allocations per entry.
std::string encodeCache(const cacheEntries& entries) {
  std::string out;
  out.reserve(entries.size() * 160 + 16);
  out += R"({"files":{)";
  bool first = true;
  for (const auto& [path, entry] : entries) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, path);
    fmt::format_to(std::back_inserter(out), R"(:{{"size":{},"mtime":{},"sha256":)", entry.Size,
                   entry.MTime);
    appendJsonString(out, entry.SHA256);
    out += '}';
  }
  out += "}}";
  return out;
}

// The file is as loadCache found it: same size, same last-write time.
bool unchangedOnDisk(const Updater& u, const std::pair<int64_t, int64_t>& sizeAndTime) {
  auto status = platform::Stat(cachePath(u));
  return status && status->Type == platform::FileType::Regular &&
         std::pair(status->Size, status->MTime) == sizeAndTime;
}

}  // namespace

std::optional<std::string> hashCache::get(std::string_view path, int64_t size,
                                          int64_t mtime) const {
  std::shared_lock lock(mu);
  auto it = Entries.find(path);
  if (it == Entries.end() || it->second.Size != size || it->second.MTime != mtime) {
    return std::nullopt;
  }
  return it->second.SHA256;
}

std::optional<bool> hashCache::vouches(std::string_view path, int64_t size, int64_t mtime,
                                       std::string_view sha256) const {
  std::shared_lock lock(mu);
  auto it = Entries.find(path);
  if (it == Entries.end() || it->second.Size != size || it->second.MTime != mtime) {
    return std::nullopt;
  }
  return it->second.SHA256 == sha256;
}

void hashCache::put(std::string_view path, int64_t size, int64_t mtime, std::string sha256) {
  cacheEntry entry{size, mtime, std::move(sha256)};
  std::lock_guard lock(mu);
  auto it = Entries.find(path);
  if (it == Entries.end()) {
    Entries.emplace(std::string(path), std::move(entry));
  } else if (it->second.Size == entry.Size && it->second.MTime == entry.MTime &&
             it->second.SHA256 == entry.SHA256) {
    return;
  } else {
    it->second = std::move(entry);
  }
  changed = true;
}

void hashCache::drop(std::string_view path) {
  std::lock_guard lock(mu);
  if (auto it = Entries.find(path); it != Entries.end()) {
    Entries.erase(it);
    changed = true;
  }
}

void hashCache::reserve(size_t count) {
  std::lock_guard lock(mu);
  Entries.reserve(count);
}

cacheEntries hashCache::snapshot() const {
  std::shared_lock lock(mu);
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
  try {
    if (auto file = platform::FileReader::Open(path)) {
      if (auto own = ownShapeReader(*file).read(status->Size)) {
        return hashCache(std::move(*own), std::pair(status->Size, status->MTime));
      }
    }
    auto bytes = core::ReadFile(path, static_cast<size_t>(maxCacheFileSize));
    if (!bytes) return hashCache();
    auto entries = decodeCache(*bytes);
    if (!entries) return hashCache();
    return hashCache(std::move(*entries), std::pair(status->Size, status->MTime));
  } catch (const std::exception&) {
    return hashCache();  // out of memory or a decoder fault: start over, as with damage
  }
}

void hashCache::prune(const pathSet& keep) {
  std::lock_guard lock(mu);
  if (std::erase_if(Entries, [&keep](const auto& item) { return !keep.contains(item.first); }) >
      0) {
    changed = true;
  }
}

core::Status hashCache::store(const Updater& u) {
  std::string bytes;
  {
    std::lock_guard lock(mu);
    // The file holds these very entries already (it was read whole and nothing changed
    // since, here or on disk): rewriting it would cost a large folder a second of encoding
    // and writing for the same content.
    if (!changed && loadedFile && unchangedOnDisk(u, *loadedFile)) return {};
    bytes = encodeCache(Entries);
  }
  auto written = core::WriteFileAtomic(cachePath(u), bytes);
  if (written) {
    // What is on disk now is this cache; a second save without changes writes nothing.
    std::lock_guard lock(mu);
    if (auto status = platform::Stat(cachePath(u))) {
      changed = false;
      loadedFile = {status->Size, status->MTime};
    }
  }
  return written;
}

core::Status saveCache(const Updater& u, hashCache& cache, const pathSet& keep) {
  cache.prune(keep);
  return cache.store(u);
}

core::Status saveCache(const Updater& u, hashCache& cache, std::span<const manifest::File> keep,
                       bool everyKeptCached) {
  size_t kept = 0;
  size_t entries = 0;
  {
    std::shared_lock lock(cache.mu);
    if (everyKeptCached) {
      kept = keep.size();
    } else {
      for (const manifest::File& file : keep) kept += cache.Entries.contains(file.Path);
    }
    entries = cache.Entries.size();
  }
  // Manifest paths are distinct, so equal counts mean every entry is kept: the set of kept
  // paths, megabytes for a large folder, is made only when there is something to forget.
  if (kept != entries) {
    pathSet paths;
    paths.reserve(keep.size());
    for (const manifest::File& file : keep) paths.insert(file.Path);
    cache.prune(paths);
  }
  return cache.store(u);
}

}  // namespace talmora::patcher
