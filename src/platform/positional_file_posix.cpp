#include "platform/positional_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talmora::platform {

core::Expected<PositionalFile> PositionalFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::OsError("open", path, errno));
  return PositionalFile(fd, path);
}

PositionalFile::PositionalFile(PositionalFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PositionalFile& PositionalFile::operator=(PositionalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

PositionalFile::~PositionalFile() {
  if (fd_ >= 0) ::close(fd_);
}

core::Status PositionalFile::Truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) return core::Fail(core::OsError("truncate", path_, errno));
  return {};
}

core::Status PositionalFile::Allocate(int64_t size) {
  if (size <= 0) return {};
  int err;
  while ((err = ::posix_fallocate(fd_, 0, size)) == EINTR) {
  }
  if (err != 0) return core::Fail(core::OsError("allocate", path_, err));
  return {};
}

core::Status PositionalFile::WriteAt(std::string_view data, int64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::OsError("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

}  // namespace talmora::platform
