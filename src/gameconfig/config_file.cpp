#include "gameconfig/config_file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/atomic_file.h"

namespace talmora::gameconfig {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Playing and saving settings can both rewrite config.ini, and every rewrite goes through
// the same ".tmp" sibling, so the rewrites of one file must take turns.
class FileLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::string& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    if (ec) key = fs::absolute(path, ec).lexically_normal();
    std::lock_guard lock(mu);
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    std::shared_ptr<std::mutex> found = locks[key.string()].lock();
    if (!found) {
      found = std::make_shared<std::mutex>();
      locks[key.string()] = found;
    }
    return found;
  }

 private:
  std::mutex mu;  // Guards locks.
  // One lock per file while some Update of it holds the lock alive.
  std::map<std::string, std::weak_ptr<std::mutex>> locks;
};

FileLocks& fileLocks() {
  static FileLocks* locks = new FileLocks;  // never destroyed: Update may run during exit
  return *locks;
}

constexpr fs::perms fileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// Creates or truncates `path` and writes `bytes` to it, mode 0644.
core::Status writeNew(const std::string& path, std::string_view bytes) {
  FilePtr file(std::fopen(path.c_str(), "wbe"));
  if (!file) return core::Fail(core::OsError("open", path, errno));
  std::error_code ignored;
  fs::permissions(path, fileMode, ignored);
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return core::Fail(core::OsError("write", path, errno));
  }
  if (std::fclose(file.release()) != 0) return core::Fail(core::OsError("close", path, errno));
  return {};
}

// Puts `bytes` at the start of the open file and cuts it to their length.
core::Status overwrite(std::FILE* file, const std::string& path, std::string_view bytes) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return core::Fail(core::OsError("seek", path, errno));
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    return core::Fail(core::OsError("write", path, errno));
  }
  if (std::fflush(file) != 0) return core::Fail(core::OsError("write", path, errno));
  std::error_code ec;
  fs::resize_file(path, bytes.size(), ec);
  if (ec) return core::Fail(core::OsError("truncate", path, ec));
  return {};
}

// Rewrites an existing file in place. It is opened without truncation, so a file that
// cannot be opened for writing keeps its bytes, and a write that fails half-way puts the
// old bytes back as well as it can.
core::Status rewriteInPlace(const std::string& path, std::string_view bytes, std::string_view old) {
  FilePtr file(std::fopen(path.c_str(), "r+be"));
  if (!file) return core::Fail(core::OsError("open", path, errno));
  core::Status written = overwrite(file.get(), path, bytes);
  if (!written) (void)overwrite(file.get(), path, old);
  const bool closed = std::fclose(file.release()) == 0;
  if (written && !closed) return core::Fail(core::OsError("close", path, errno));
  return written;
}

core::Status replace(const std::string& path, std::string_view bytes, std::string_view old,
                     bool existed) {
  const std::string tmp = path + ".tmp";
  if (writeNew(tmp, bytes)) {
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (!ec) return {};
  }
  // The sibling may hold a part of the new bytes; it must not linger next to the file.
  std::error_code ignored;
  fs::remove(tmp, ignored);
  return existed ? rewriteInPlace(path, bytes, old) : writeNew(path, bytes);
}

}  // namespace

core::Expected<std::string> Read(const std::string& path) {
  auto bytes = core::ReadFile(path, SIZE_MAX);
  if (!bytes && core::IsNotExist(bytes.error())) return std::string();
  return bytes;
}

core::Status Update(const std::string& path, const Edit& edit) {
  const std::shared_ptr<std::mutex> fileLock = fileLocks().For(path);
  std::lock_guard lock(*fileLock);
  auto old = Read(path);
  if (!old) return core::Fail(old.error());
  auto updated = edit(*old);
  if (!updated) return core::Fail(updated.error());
  std::error_code ec;
  const bool existed = fs::exists(fs::status(path, ec));
  if (existed && *updated == *old) return {};
  return replace(path, *updated, *old, existed);
}

}  // namespace talmora::gameconfig
