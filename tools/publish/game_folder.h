// The files of one build as the publisher has them in a folder. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace talmora::publish {

struct GameFile {
  std::string Path;             // relative, "/" between segments, as the manifest writes it
  std::filesystem::path Local;  // where it is on this machine
  int64_t Size = 0;
};

// Every regular file under `root`, sorted by path in byte order. Folders only give their
// files (the launcher creates no empty folders); a symbolic link or any other special
// entry is refused, because the launcher installs plain files only.
[[nodiscard]] core::Expected<std::vector<GameFile>> ListGameFiles(
    const std::filesystem::path& root);

}  // namespace talmora::publish
