#include <sys/stat.h>

#include <cerrno>

#include "platform/file_status.h"

namespace talmora::platform {
namespace {

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

FileStatus fromStat(const struct stat& st) {
  return FileStatus{
      .Type = typeOf(st.st_mode),
      .Size = static_cast<int64_t>(st.st_size),
      .MTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
               static_cast<int64_t>(st.st_mtim.tv_nsec),
  };
}

}  // namespace

core::Expected<FileStatus> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::OsError("stat", path, errno));
  return fromStat(st);
}

core::Expected<FileStatus> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::OsError("lstat", path, errno));
  return fromStat(st);
}

}  // namespace talmora::platform
