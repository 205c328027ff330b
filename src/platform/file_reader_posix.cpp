#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_reader.h"

namespace talmora::platform {

core::Expected<FileReader> FileReader::Open(const std::string& path) {
  // Non-blocking only matters for pipes and devices: regular files ignore it.
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return core::Fail(core::OsError("open", path, errno));
  return FileReader(std::move(fd), path);
}

core::Expected<size_t> FileReader::Read(std::span<unsigned char> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd_.get(), buffer.data() + filled, buffer.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("read", path_, errno));
    }
    filled += static_cast<size_t>(n);
  }
  return filled;
}

core::Expected<size_t> FileReader::ReadAt(std::span<unsigned char> buffer, int64_t offset) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::pread(fd_.get(), buffer.data() + filled, buffer.size() - filled,
                              static_cast<off_t>(offset) + static_cast<off_t>(filled));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("read", path_, errno));
    }
    filled += static_cast<size_t>(n);
  }
  return filled;
}

}  // namespace talmora::platform
