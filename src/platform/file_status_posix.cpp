/*
 * Reads file status through stat, lstat and fstatat, and turns each result into a FileStatus with
 * fromStat: a type, a size, and a modification time in nanoseconds. Folder keeps a directory
 * descriptor open and resolves single names relative to it. Its move operations hand the
 * descriptor over and leave -1 behind, so exactly one object closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include "platform/file_status.h"

namespace talmora::platform {
namespace {

// Symlink can only come from Lstat: Stat and Folder::Stat follow links, so they report the
// target's type.
FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

// Seconds and nanoseconds combine into one count: tv_sec 2 with tv_nsec 500 gives 2'000'000'500.
FileStatus fromStat(const struct stat& st) {
  return FileStatus{
      .Type = typeOf(st.st_mode),
      .Size = static_cast<int64_t>(st.st_size),
      .MTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
               static_cast<int64_t>(st.st_mtim.tv_nsec),
  };
}

}  // namespace

core::Expected<FileStatus> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::OsError("stat", path, errno));
  return fromStat(st);
}

core::Expected<FileStatus> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::OsError("lstat", path, errno));
  return fromStat(st);
}

core::Expected<Folder> Folder::Open(const std::string& path) {
  // O_PATH: only a handle to look names up from, which needs no read permission.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::OsError("open", path, errno));
  return Folder(fd, path);
}

Folder::Folder(Folder&& other) noexcept
    : fd(std::exchange(other.fd, -1)), path(std::move(other.path)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    // The descriptor held before is closed first, or it would leak when replaced.
    if (fd >= 0) ::close(fd);
    fd = std::exchange(other.fd, -1);
    path = std::move(other.path);
  }
  return *this;
}

Folder::~Folder() {
  if (fd >= 0) ::close(fd);
}

core::Expected<FileStatus> Folder::Stat(std::string_view name) const {
  auto failed = [&](int code) {
    return core::Fail(core::OsError("stat", path + "/" + std::string(name), code));
  };
  // A name is at most NAME_MAX bytes; a terminated copy on the stack, not on the heap.
  std::array<char, NAME_MAX + 1> terminated;
  // With NAME_MAX at 255 the array holds 256 bytes: a 255-byte name fits with its terminator at
  // index 255, and a 256-byte name is refused here.
  if (name.size() >= terminated.size()) return failed(ENAMETOOLONG);
  std::ranges::copy(name, terminated.begin());
  terminated[name.size()] = '\0';
  struct stat st {};
  // Flags 0 follows a final symbolic link, as the free Stat does; a relative name is looked up
  // from fd.
  if (::fstatat(fd, terminated.data(), &st, 0) != 0) return failed(errno);
  return fromStat(st);
}

}  // namespace talmora::platform
