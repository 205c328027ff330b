#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_reader.h"

namespace talmora::platform {

namespace {

// Calls `readOnce(at, count, filled)` until `buffer` is full or the file ends; an interrupted
// call is made again.
template <class ReadOnce>
core::Expected<size_t> fill(std::span<unsigned char> buffer, const std::string& path,
                            ReadOnce readOnce) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = readOnce(buffer.data() + filled, buffer.size() - filled, filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("read", path, errno));
    }
    filled += static_cast<size_t>(n);
  }
  return filled;
}

}  // namespace

core::Expected<FileReader> FileReader::Open(const std::string& path) {
  // Non-blocking only matters for pipes and devices: regular files ignore it.
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return core::Fail(core::OsError("open", path, errno));
  return FileReader(std::move(fd), path);
}

core::Expected<size_t> FileReader::Read(std::span<unsigned char> buffer) {
  return fill(buffer, path,
              [&](unsigned char* at, size_t n, size_t) { return ::read(fd.get(), at, n); });
}

core::Expected<size_t> FileReader::ReadAt(std::span<unsigned char> buffer, int64_t offset) {
  return fill(buffer, path, [&](unsigned char* at, size_t n, size_t filled) {
    return ::pread(fd.get(), at, n, static_cast<off_t>(offset) + static_cast<off_t>(filled));
  });
}

}  // namespace talmora::platform
