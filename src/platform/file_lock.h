// An exclusive lock on a file, between processes and between threads of one process: each
// lock holds its own open file. Safe from any thread; one FileLock object per holder.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "platform/internal/unique_fd.h"

namespace talmora::platform {

class FileLock {
 public:
  // Takes the lock on `path` without waiting, creating the file (0644) when missing. Gives
  // the held lock, nullopt while another holder has it, or an error. The descriptor is
  // close-on-exec: a started child never holds the lock.
  [[nodiscard]] static core::Expected<std::optional<FileLock>> TryLock(const std::string& path);

  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  // Releases the lock; the file stays.
  ~FileLock() = default;

 private:
  explicit FileLock(uniqueFd fd) : fd(std::move(fd)) {}
  uniqueFd fd;
};

}  // namespace talmora::platform
