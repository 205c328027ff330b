/*
 * Walks a folder tree into a list of its regular files, each with its relative "/"-separated path,
 * its local path and its size, sorted by path; it refuses links and special files.
 */
#include "tools/publish/game_folder.h"

#include <algorithm>

#include "core/text.h"

namespace talmora::publish {
namespace fs = std::filesystem;

core::Expected<std::vector<GameFile>> ListGameFiles(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return core::Failf("{} is not a folder", root.string());
  std::vector<GameFile> files;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return core::Fail(core::OsError("read folder", root.string(), ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return core::Fail(core::OsError("read folder", root.string(), ec));
    // symlink_status reports a link as a link rather than as its target, so links are refused
    // below.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return core::Fail(core::OsError("stat", it->path().string(), ec));
    if (fs::is_directory(st)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!fs::is_regular_file(st)) {
      return core::Failf("{} is not a regular file (links and special files cannot be released)",
                         core::Quote(rel));
    }
    const auto size = fs::file_size(it->path(), ec);
    if (ec) return core::Fail(core::OsError("stat", it->path().string(), ec));
    files.push_back({rel, it->path(), static_cast<int64_t>(size)});
  }
  // An error from the last increment can end the loop before the check inside it runs.
  if (ec) return core::Fail(core::OsError("read folder", root.string(), ec));
  std::ranges::sort(files, {}, &GameFile::Path);
  return files;
}

}  // namespace talmora::publish
