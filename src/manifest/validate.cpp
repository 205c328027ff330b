#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/text.h"
#include "manifest/manifest.h"
#include "manifest/internal/rfc3339.h"

namespace talmora::manifest {
namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Each file's checks in list order; records every lower-case path in `seen` and `lower`.
core::Status checkFiles(const std::vector<File>& files, std::vector<std::string>& lower,
                        std::unordered_set<std::string_view>& seen) {
  lower.reserve(files.size());  // `seen` points into `lower`: no reallocation allowed
  seen.reserve(files.size());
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
    lower.push_back(core::ToLower(file.Path));
    if (!seen.insert(lower.back()).second) {
      return core::Failf("manifest: duplicate path {}", core::Quote(file.Path));
    }
  }
  return {};
}

// A file that is also a folder of another file. Sorting once keeps this O(n log n): every
// path under "p/" sorts after "p/" itself, though not always right after p (as "p-1" does).
core::Status checkNoFileInsideFile(const std::vector<std::string>& lower) {
  std::vector<std::string_view> sorted(lower.begin(), lower.end());
  std::ranges::sort(sorted);
  std::string folder;
  for (std::string_view path : sorted) {
    folder.assign(path).push_back('/');
    auto next = std::ranges::lower_bound(sorted, std::string_view(folder));
    if (next != sorted.end() && next->starts_with(folder)) {
      return core::Failf("manifest: {} is both a file and a folder", core::Quote(path));
    }
  }
  return {};
}

core::Status checkDeletes(const std::vector<std::string>& deletes,
                          std::unordered_set<std::string_view>& seen) {
  std::vector<std::string> lower;
  lower.reserve(deletes.size());  // `seen` points into `lower`
  for (const std::string& entry : deletes) {
    if (auto ok = ValidPath(entry); !ok) return core::Failf("manifest: delete: {}", ok.error());
    lower.push_back(core::ToLower(entry));
    if (!seen.insert(lower.back()).second) {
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
  std::vector<std::string> lower;
  std::unordered_set<std::string_view> seen;
  if (auto ok = checkFiles(m.Files, lower, seen); !ok) return ok;
  if (auto ok = checkNoFileInsideFile(lower); !ok) return ok;
  return checkDeletes(m.Delete, seen);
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
