#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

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
  // The temp folder is shared by all users: the user id keeps the sessions apart.
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return (temp / (fileName(name) + "-" + std::to_string(getuid()) + ".lock")).string();
}

SingleInstance AcquireSingleInstance(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return {false, core::Error::New("invalid argument: the name contains a NUL character")};
  }
  const std::string path = singleInstancePath(name);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {false, core::OsError("open", path, errno)};
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    close(fd);
    if (err == EWOULDBLOCK) return {false, std::nullopt};
    return {false, core::OsError("flock", path, err)};
  }
  // The descriptor is deliberately never closed: the lock ends with the process.
  return {true, std::nullopt};
}

}  // namespace talmora::platform
