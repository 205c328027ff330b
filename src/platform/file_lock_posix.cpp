/*
 * Gives FileLock on POSIX through flock. The file is opened or created, and a symbolic link as its
 * last component is refused. The new descriptor then tries for the exclusive lock without waiting.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/internal/exclusive_lock.h"

namespace talmora::platform {

core::Expected<bool> tryExclusiveLock(int fd, const std::string& path) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    // EWOULDBLOCK means another open file already holds the lock, an expected outcome reported as
    // false rather than as an error.
    if (err == EWOULDBLOCK) return false;
    return core::Fail(core::OsError("flock", path, err));
  }
  return true;
}

core::Expected<std::optional<FileLock>> FileLock::TryLock(const std::string& path) {
  // Each call opens its own descriptor, because flock locks belong to the open file, so two
  // holders in one process also exclude each other.
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return core::Fail(core::OsError("open", path, errno));
  auto held = tryExclusiveLock(fd.get(), path);
  if (!held) return core::Fail(held.error());
  if (!*held) return std::optional<FileLock>();
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace talmora::platform
