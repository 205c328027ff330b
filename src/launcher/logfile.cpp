#include "launcher/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace talmora::launcher::logfile {

core::Expected<File> Open(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::path(path).parent_path();
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return core::Fail(core::OsError("mkdir", folder.string(), ec));
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_size > MaxBytes) {
    const std::string old = path + ".old";
    (void)unlink(old.c_str());
    if (rename(path.c_str(), old.c_str()) != 0) {
      return core::Fail(core::OsError("rename", path, errno));
    }
  }
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::OsError("open", path, errno));
  std::FILE* file = fdopen(fd, "a");
  if (file == nullptr) {
    const int err = errno;
    close(fd);
    return core::Fail(core::OsError("open", path, err));
  }
  return File(file);
}

}  // namespace talmora::launcher::logfile
