#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_lock.h"

namespace talmora::platform {

core::Expected<std::optional<FileLock>> FileLock::TryLock(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return core::Fail(core::OsError("open", path, errno));
  // flock, not fcntl locks: those belong to the process, so a second lock taken by another
  // thread of this process would succeed, and closing any descriptor of the file would
  // drop them.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return core::Fail(core::OsError("flock", path, err));
  }
  return std::optional<FileLock>(FileLock(std::move(fd)));
}

}  // namespace talmora::platform
