#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "manifest/manifest.h"

namespace talmora::manifest {
namespace {

// First segments, in lower case, that an update may never write or delete: the game's
// settings, logs, dumps, screenshots, source control, and the launcher's own files.
constexpr std::array<std::string_view, 9> protectedTop = {
    "config.ini", "manifest.csv", ".gitignore",
    ".git",       "log",          "dump",
    "screenshot", ".talmora",     "talmoralauncher.old.exe",
};

// Characters Windows cannot store in a name, plus the separators of other path forms.
bool forbiddenByte(unsigned char c) {
  switch (c) {
    case '\\':
    case ':':
    case '<':
    case '>':
    case '"':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c < 32 || c == 127;
  }
}

std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

core::Status ValidPath(std::string_view path) {
  if (path.empty()) return core::Fail(core::Error::New("empty path"));
  // Bytes below 128 are never part of a multi-byte UTF-8 sequence, so a byte scan sees
  // exactly the ASCII characters of the text.
  if (std::ranges::any_of(path,
                          [](char c) { return forbiddenByte(static_cast<unsigned char>(c)); })) {
    return core::Failf("path {} has forbidden characters", core::Quote(path));
  }
  if (path.front() == '/') return core::Failf("path {} is absolute", core::Quote(path));
  for (std::string_view segment : splitSegments(path)) {
    if (segment.empty()) return core::Failf("path {} has an empty segment", core::Quote(path));
    if (segment == "." || segment == "..") {
      return core::Failf("path {} has a {} segment", core::Quote(path), core::Quote(segment));
    }
    if (segment.back() == '.' || segment.back() == ' ') {
      return core::Failf("path {} has a segment ending in dot or space", core::Quote(path));
    }
  }
  if (IsProtected(path)) return core::Failf("path {} is protected", core::Quote(path));
  return {};
}

bool IsProtected(std::string_view path) {
  const std::string lower = core::ToLower(path);
  const std::vector<std::string_view> segments = splitSegments(lower);
  if (std::ranges::find(protectedTop, segments.front()) != protectedTop.end()) return true;
  // The localization's per-user settings folder and everything below it.
  if (segments.size() >= 4 && segments[0] == "localization" && segments[2] == "settings" &&
      segments[3] == "user") {
    return true;
  }
  return segments.back().ends_with(".lnk");
}

}  // namespace talmora::manifest
