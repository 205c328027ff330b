/*
 * Wraps one read-write descriptor: Truncate and Allocate set the file's length and space, and
 * WriteAt fills ranges with pwrite.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/positional_file.h"

namespace talmora::platform {

core::Expected<PositionalFile> PositionalFile::Open(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return core::Fail(core::OsError("open", path, errno));
  return PositionalFile(std::move(fd), path);
}

core::Status PositionalFile::Truncate(int64_t size) {
  if (::ftruncate(fd.get(), size) != 0) return core::Fail(core::OsError("truncate", path, errno));
  return {};
}

core::Status PositionalFile::Allocate(int64_t size) {
  // A zero or negative size asks for nothing and succeeds without a call.
  if (size <= 0) return {};
  int err;
  while ((err = ::posix_fallocate(fd.get(), 0, size)) == EINTR) {
  }
  // posix_fallocate returns its error number instead of setting errno, so err is what gets
  // reported.
  if (err != 0) return core::Fail(core::OsError("allocate", path, err));
  return {};
}

core::Status PositionalFile::WriteAt(std::string_view data, int64_t offset) {
  while (!data.empty()) {
    // pwrite leaves the descriptor's shared offset alone, so threads writing other ranges do not
    // move each other's position.
    const ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

}  // namespace talmora::platform
