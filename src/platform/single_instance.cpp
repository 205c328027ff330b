#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/internal/exclusive_lock.h"
#include "platform/internal/unique_fd.h"

namespace talmora::platform {
namespace {

// The mutex name as a file name: path separators (the "\" of "Local\") become "_".
std::string fileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '\\' || c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::string singleInstancePath(std::string_view name) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    return std::string(runtime) + "/" + fileName(name) + ".lock";
  }
  // The temp folder is shared by all users: the lock goes into a folder of this user's own,
  // where nobody else can create the file first or hold it.
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  const std::string uid = std::to_string(getuid());
  return (temp / ("talmora-" + uid) / (fileName(name) + "-" + uid + ".lock")).string();
}

namespace {

// Opens the folder that holds the lock file, creating it (0700) when missing. Only a
// folder of this user's that nobody else may write to will do; a link is refused.
core::Expected<int> openPrivateFolder(const std::string& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Fail(core::OsError("mkdir", folder, errno));
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::OsError("open", folder, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return core::Fail(core::OsError("stat", folder, err));
  }
  if (st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    close(fd);
    return core::Fail(core::Error::New("lock folder " + folder +
                                       " is not private to this user; refusing to use it"));
  }
  return fd;
}

// The lock file, opened through its folder when that folder must first be checked.
core::Expected<int> openLockFile(const std::string& path, bool inRuntimeDir) {
  constexpr int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (inRuntimeDir) {
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return core::Fail(core::OsError("open", path, errno));
    return fd;
  }
  const std::filesystem::path p(path);
  auto folder = openPrivateFolder(p.parent_path().string());
  if (!folder) return core::Fail(folder.error());
  const int fd = openat(*folder, p.filename().c_str(), flags, 0600);
  const int err = errno;
  close(*folder);
  if (fd < 0) return core::Fail(core::OsError("open", path, err));
  return fd;
}

}  // namespace

SingleInstance AcquireSingleInstance(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return {false, core::Error::New("invalid argument: the name contains a NUL character")};
  }
  const std::string path = singleInstancePath(name);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  auto opened = openLockFile(path, runtime != nullptr && runtime[0] == '/');
  if (!opened) return {false, opened.error()};
  uniqueFd fd(*opened);
  auto held = tryExclusiveLock(fd.get(), path);
  if (!held) return {false, held.error()};
  if (!*held) return {false, std::nullopt};
  // The descriptor is deliberately never closed: the lock ends with the process.
  (void)fd.release();
  return {true, std::nullopt};
}

}  // namespace talmora::platform
