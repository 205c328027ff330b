#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ascii.h"
#include "core/text.h"
#include "manifest/internal/rfc3339.h"
#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The lower-case form of `path`: the path itself when it has none but lower-case ASCII
// letters (most game paths), else a copy kept in `owned`, so that most paths cost no copy.
std::string_view lowered(const std::string& path, std::deque<std::string>& owned) {
  if (core::IsAscii(path) &&
      std::ranges::none_of(path, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return path;
  }
  return owned.emplace_back(core::ToLower(path));
}

// The lower-case paths seen so far, as positions in a list of them: a flat table of 4-byte
// slots instead of a node per path. For a large manifest the nodes took megabytes, at the
// moment the hash cache is being read beside this check.
class pathTable {
 public:
  // Room for `capacity` paths of `paths`, which may grow but whose entries stay put.
  pathTable(const std::vector<std::string_view>& paths, size_t capacity) : paths(paths) {
    size_t n = 16;
    while (n < capacity * 2) n <<= 1;  // at most half full: short probes
    slots.assign(n, empty);
  }
  // Adds paths[index]; false when an equal path is in already.
  bool insert(uint32_t index) {
    const std::string_view path = paths[index];
    for (size_t i = home(path);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i] == empty) {
        slots[i] = index;
        return true;
      }
      if (paths[slots[i]] == path) return false;
    }
  }
  [[nodiscard]] bool contains(std::string_view path) const {
    for (size_t i = home(path);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i] == empty) return false;
      if (paths[slots[i]] == path) return true;
    }
  }

 private:
  static constexpr uint32_t empty = std::numeric_limits<uint32_t>::max();
  size_t home(std::string_view path) const {
    return std::hash<std::string_view>{}(path) & (slots.size() - 1);
  }
  const std::vector<std::string_view>& paths;
  std::vector<uint32_t> slots;
};

// Each file's checks in list order; records every lower-case path, in list order, in
// `lower` and in `seen`.
core::Status checkFiles(const std::vector<File>& files, std::deque<std::string>& owned,
                        std::vector<std::string_view>& lower, pathTable& seen) {
  int64_t total = 0;  // every sum of sizes the engine forms stays within this one
  for (const File& file : files) {
    if (auto ok = ValidPath(file.Path); !ok) return core::Failf("manifest: file: {}", ok.error());
    if (file.Size < 0) return core::Failf("manifest: {}: negative size", core::Quote(file.Path));
    if (file.Size > std::numeric_limits<int64_t>::max() - total) {
      return core::Failf("manifest: {}: total size too large", core::Quote(file.Path));
    }
    total += file.Size;
    if (!validHash(file.SHA256)) {
      return core::Failf("manifest: {}: bad sha256", core::Quote(file.Path));
    }
    lower.push_back(lowered(file.Path, owned));
    if (!seen.insert(static_cast<uint32_t>(lower.size() - 1))) {
      return core::Failf("manifest: duplicate path {}", core::Quote(file.Path));
    }
  }
  return {};
}

// A file that is also a folder of another file: some path's folder (a part before a "/")
// is a path itself. One lookup per folder instead of sorting every path: a folder the
// previous path shares was looked up for it already, and files of one folder are mostly
// listed together. Of several such files, the first in byte order is named.
core::Status checkNoFileInsideFile(const std::vector<std::string_view>& lower,
                                   const pathTable& paths) {
  std::optional<std::string_view> first;
  std::string_view previous;
  for (std::string_view path : lower) {
    const size_t shared =
        static_cast<size_t>(std::ranges::mismatch(path, previous).in1 - path.begin());
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (slash < shared) continue;
      const std::string_view folder = path.substr(0, slash);
      if (paths.contains(folder) && (!first || folder < *first)) first = folder;
    }
    previous = path;
  }
  if (first) return core::Failf("manifest: {} is both a file and a folder", core::Quote(*first));
  return {};
}

core::Status checkDeletes(const std::vector<std::string>& deletes, std::deque<std::string>& owned,
                          std::vector<std::string_view>& lower, pathTable& seen) {
  for (const std::string& entry : deletes) {
    if (auto ok = ValidPath(entry); !ok) return core::Failf("manifest: delete: {}", ok.error());
    lower.push_back(lowered(entry, owned));
    if (!seen.insert(static_cast<uint32_t>(lower.size() - 1))) {
      return core::Failf("manifest: delete path {} is duplicated or still a file",
                         core::Quote(entry));
    }
  }
  return {};
}

}  // namespace

core::Status Validate(const Manifest& m) {
  if (m.Format != Format) return core::Failf("manifest: unsupported format {}", m.Format);
  if (m.Build < 1) return core::Fail(core::Error::New("manifest: build must be >= 1"));
  if (auto ok = checkRfc3339(m.Created); !ok) {
    return core::Failf("manifest: bad created time: {}", ok.error());
  }
  std::deque<std::string> owned;        // a deque: `lower` points into it as it grows
  std::vector<std::string_view> lower;  // the files' lower-case paths, then the deletions'
  lower.reserve(m.Files.size() + m.Delete.size());
  pathTable seen(lower, m.Files.size() + m.Delete.size());
  if (auto ok = checkFiles(m.Files, owned, lower, seen); !ok) return ok;
  if (auto ok = checkNoFileInsideFile(lower, seen); !ok) return ok;
  return checkDeletes(m.Delete, owned, lower, seen);
}

core::Status ValidateBase(const Base& b) {
  if (b.Format != BaseFormat) return core::Failf("base: unsupported format {}", b.Format);
  if (b.Build < 1) return core::Fail(core::Error::New("base: build must be >= 1"));
  if (!IsBaseKey(b.Key)) return core::Failf("base: invalid key {}", core::Quote(b.Key));
  if (b.Size < 1 || b.Size > maxBaseSize) return core::Failf("base: bad size {}", b.Size);
  if (!validHash(b.SHA256)) return core::Fail(core::Error::New("base: bad sha256"));
  return {};
}

bool IsBaseKey(std::string_view key) {
  constexpr std::string_view prefix = "base/base-";
  constexpr std::string_view suffix = ".zip";
  if (!key.starts_with(prefix) || !key.ends_with(suffix)) return false;
  if (key.size() <= prefix.size() + suffix.size()) return false;
  const std::string_view digits =
      key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
  return std::ranges::all_of(digits, isAsciiDigit);
}

bool validHash(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return isAsciiDigit(c) || (c >= 'a' && c <= 'f');
         });
}

}  // namespace talmora::manifest
