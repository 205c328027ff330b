#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/private_file.h"
#include "platform/process.h"

namespace talmora::platform {
namespace {

core::Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::OsError("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return core::Fail(core::OsError("fsync", path, errno));
  return {};
}

}  // namespace

core::Status CreatePrivateFile(const std::string& path, std::string_view bytes) {
  // Written under a private name first and then linked to `path`: link never replaces an
  // existing entry, so the check and the creation are one step, and nobody ever sees a
  // half-written file under the real name.
  const std::string tmp = path + "." + std::to_string(CurrentProcessId()) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(core::OsError("create", tmp, errno));
  core::Status written = writeAll(fd, bytes, tmp);
  if (::close(fd) != 0 && written) written = core::Fail(core::OsError("close", tmp, errno));
  if (written && ::link(tmp.c_str(), path.c_str()) != 0) {
    written = core::Fail(core::OsError("create", path, errno));
  }
  ::unlink(tmp.c_str());
  return written;
}

}  // namespace talmora::platform
