#include "patcher/paths.h"

#include <filesystem>

#include "core/text.h"

namespace talmora::patcher {

std::string localPath(const Updater& u, std::string_view manifestPath) {
  // Manifest paths use "/", which is also this system's separator; lexically_normal
  // drops redundant separators as a join would.
  return (std::filesystem::path(u.GameDir) / std::filesystem::path(manifestPath))
      .lexically_normal()
      .string();
}

std::string stateDir(const Updater& u) {
  return (std::filesystem::path(u.GameDir) / ".talmora").string();
}

std::string tmpDir(const Updater& u) {
  return (std::filesystem::path(stateDir(u)) / "tmp").string();
}

std::string baseZipPath(const Updater& u) {
  return (std::filesystem::path(tmpDir(u)) / "base.zip").string();
}

std::string baseProgressPath(const Updater& u) { return baseZipPath(u) + ".progress"; }

bool isSelf(std::string_view path) { return core::EqualFold(path, launcherExe); }

}  // namespace talmora::patcher
