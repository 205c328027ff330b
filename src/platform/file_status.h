// File status with nanosecond modification times. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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

// A folder held open, so that the status of each name in it costs one name's lookup, not a
// walk of the whole path from the root: checking a large game folder asks for thousands of
// names per folder. One thread at a time.
class Folder {
 public:
  [[nodiscard]] static core::Expected<Folder> Open(const std::string& path);
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // As Stat of the folder's path joined with `name`, a single name without separators.
  [[nodiscard]] core::Expected<FileStatus> Stat(std::string_view name) const;

 private:
  Folder(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  int fd = -1;
  std::string path;  // for error texts
};

}  // namespace talmora::platform
