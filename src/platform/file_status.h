// File status with nanosecond modification times. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmora::platform {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStatus {
  FileType Type = FileType::Other;
  int64_t Size = 0;
  int64_t MTime = 0;  // last write, nanoseconds since 1970-01-01 00:00:00 UTC
};

// Describes what `path` names after following every symbolic link; fails for a dangling
// link as for a missing file.
[[nodiscard]] core::Expected<FileStatus> Stat(const std::string& path);
// Describes `path` itself: a symbolic link is reported as a link, whatever its target.
[[nodiscard]] core::Expected<FileStatus> Lstat(const std::string& path);

}  // namespace talmora::platform
