/*
 * Answers path and drive questions with Linux calls: /proc/self/exe for the program, environment
 * variables for the cache folder, and syncfs and statvfs for the drive.
 */
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/filesystem.h"

namespace talmora::platform {

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::string UserCacheDir() {
  // A relative XDG path is invalid by the base-directory rules and must be ignored.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    return std::string(home) + "/.cache";
  }
  return {};
}

core::Status SyncFileSystem(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::OsError("open", folder, errno));
  const int rc = ::syncfs(fd);
  // errno is saved before close, which may overwrite it, so the error reported is the one syncfs
  // gave.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return core::Fail(core::OsError("syncfs", folder, err));
  return {};
}

core::Expected<uint64_t> FreeDiskSpace(const std::string& folder) {
  struct statvfs st {};
  if (statvfs(folder.c_str(), &st) != 0) return core::Fail(core::OsError("statvfs", folder, errno));
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4'096'000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace talmora::platform
