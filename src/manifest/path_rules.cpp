#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/ascii.h"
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

// Calls `visit` with each "/"-separated segment of `path` in order, without copying any;
// stops at the first segment for which it returns false.
template <class Visit>
void forEachSegment(std::string_view path, Visit visit) {
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      visit(path.substr(start));
      return;
    }
    if (!visit(path.substr(start, slash - start))) return;
    start = slash + 1;
  }
}

// The protection rules on a path that is already in lower case, or that is ASCII and is
// compared with ASCII case folding (the same thing for ASCII text).
bool protectedPath(std::string_view path) {
  const auto same = [](std::string_view a, std::string_view b) {
    return core::EqualAsciiFold(a, b);
  };
  std::array<std::string_view, 4> first{};  // the first four segments
  std::string_view last;
  size_t count = 0;
  forEachSegment(path, [&](std::string_view segment) {
    if (count < first.size()) first[count] = segment;
    ++count;
    last = segment;
    return true;
  });
  if (std::ranges::any_of(protectedTop, [&](std::string_view top) { return same(top, first[0]); }))
    return true;
  // The localization's per-user settings folder and everything below it.
  if (count >= 4 && same(first[0], "localization") && same(first[2], "settings") &&
      same(first[3], "user")) {
    return true;
  }
  return last.size() >= 4 && same(last.substr(last.size() - 4), ".lnk");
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
  std::optional<core::Error> bad;
  forEachSegment(path, [&](std::string_view segment) {
    if (segment.empty()) {
      bad = core::Errorf("path {} has an empty segment", core::Quote(path));
    } else if (segment == "." || segment == "..") {
      bad = core::Errorf("path {} has a {} segment", core::Quote(path), core::Quote(segment));
    } else if (segment.back() == '.' || segment.back() == ' ') {
      bad = core::Errorf("path {} has a segment ending in dot or space", core::Quote(path));
    }
    return !bad;
  });
  if (bad) return core::Fail(std::move(*bad));
  if (IsProtected(path)) return core::Failf("path {} is protected", core::Quote(path));
  return {};
}

bool IsProtected(std::string_view path) {
  // Unicode case mapping can turn a non-ASCII letter into an ASCII one (KELVIN SIGN into
  // "k"), so only an ASCII path may skip it; most game paths are ASCII.
  if (core::IsAscii(path)) return protectedPath(path);
  return protectedPath(core::ToLower(path));
}

}  // namespace talmora::manifest
