/*
 * Writes a file by filling a ".tmp" sibling and renaming it over the target, and reads a whole
 * file up to a byte limit. writeWhole sets the mode, writes and then closes the file itself, so
 * that close errors are reported; WriteFileAtomic creates the parent folder first and removes the
 * sibling when the rename fails.
 */
#include "core/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace talmora::core {
namespace fs = std::filesystem;

namespace {

struct FileCloser {
  // The result is ignored here, so paths that must report a close error release the pointer first.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Status writeWhole(const std::string& path, std::string_view bytes) {
  FilePtr file(std::fopen(path.c_str(), "wbe"));
  if (!file) return Fail(OsError("open", path, errno));
  std::error_code ec;
  // Any permission error is dropped through `ec`, so the bytes are still written.
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  ec);
  // Empty input skips the write and leaves an empty file.
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    return Fail(OsError("write", path, errno));
  }
  // fclose flushes buffered bytes, so a failed write can surface only here.
  if (std::fclose(file.release()) != 0) return Fail(OsError("close", path, errno));
  return {};
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view bytes) {
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Fail(OsError("mkdir", parent.string(), ec));
  }
  const std::string tmp = path + ".tmp";
  if (auto written = writeWhole(tmp, bytes); !written) return written;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    // The removal error is ignored so that the rename error is the one returned.
    fs::remove(tmp, ignored);
    return Fail(OsError("rename", tmp + " " + path, ec));
  }
  return {};
}

Expected<std::string> ReadFile(const std::string& path, size_t limit) {
  FilePtr file(std::fopen(path.c_str(), "rbe"));
  if (!file) return Fail(OsError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    size_t n = std::fread(buf, 1, sizeof buf, file.get());
    if (n > 0) {
      // Checked before appending: with limit 100000 and a 131072-byte file, the second 65536-byte
      // chunk gives 131072 > 100000 and fails; a file of exactly `limit` bytes passes.
      if (out.size() + n > limit) return Failf("read {}: file larger than {} bytes", path, limit);
      out.append(buf, n);
    }
    // A short read means end of file or an error, and ferror tells the two apart.
    if (n < sizeof buf) {
      if (std::ferror(file.get())) return Fail(OsError("read", path, errno));
      break;
    }
  }
  return out;
}

}  // namespace talmora::core
