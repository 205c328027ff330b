#include "patcher/paths.h"

#include <filesystem>

#include "core/text.h"

namespace talmora::patcher {

namespace {

// True when joining to `dir` needs no cleaning: no empty, "." or ".." segment and no
// trailing separator (but for the root itself).
bool isClean(std::string_view dir) {
  if (dir.size() > 1 && dir.back() == '/') return false;
  for (std::string_view bad : {"//", "/./", "/../"}) {
    if (dir.find(bad) != std::string_view::npos) return false;
  }
  return !dir.ends_with("/.") && !dir.ends_with("/..");
}

}  // namespace

std::string localPath(const Updater& u, std::string_view manifestPath) {
  // Manifest paths have passed the path rules (relative, no empty, "." or ".." segment),
  // so joining them to a clean folder gives a clean path; this runs once per file checked.
  if (isClean(u.GameDir)) {
    std::string out;
    out.reserve(u.GameDir.size() + 1 + manifestPath.size());
    out = u.GameDir;
    if (!out.empty() && out.back() != '/') out += '/';
    out += manifestPath;
    return out;
  }
  return (std::filesystem::path(u.GameDir) / std::filesystem::path(manifestPath))
      .lexically_normal()
      .string();
}

std::string stateDir(const Updater& u) {
  return (std::filesystem::path(u.GameDir) / ".talmora").string();
}

std::string updateLockPath(const Updater& u) {
  return (std::filesystem::path(stateDir(u)) / "update.lock").string();
}

std::string tmpDir(const Updater& u) {
  return (std::filesystem::path(stateDir(u)) / "tmp").string();
}

std::string baseZipPath(const Updater& u) {
  return (std::filesystem::path(tmpDir(u)) / "base.zip").string();
}

std::string baseProgressPath(const Updater& u) { return baseZipPath(u) + ".progress"; }

std::string baseCompletePath(const Updater& u) { return baseZipPath(u) + ".complete"; }

bool isSelf(std::string_view path) { return core::EqualFold(path, launcherExe); }

bool isExecutable(std::string_view path) {
  return isSelf(path) || core::EqualFold(path, clientExe);
}

}  // namespace talmora::patcher
