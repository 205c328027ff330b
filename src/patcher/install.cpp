#include "patcher/internal/install.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "core/text.h"
#include "patcher/paths.h"
#include "platform/file_reader.h"
#include "platform/filesystem.h"
#include "platform/output_file.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;

constexpr size_t copyBlock = 256 * 1024;

bool isFolder(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

core::Status notAFile(std::string_view manifestPath) {
  return core::Failf("{} is a folder, expected a file", manifestPath);
}

// Downloads arrive as plain files; the two programs of the game folder must be runnable.
platform::FileMode modeFor(std::string_view manifestPath) {
  return isExecutable(manifestPath) ? platform::FileMode::Executable : platform::FileMode::Regular;
}

core::Status renameOver(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return core::Fail(core::OsError("rename", from, ec));
  return {};
}

// A copy of `tmp` under a name of its own in tmp: beside the download, on the same drive as
// the game folder, so that the rename into place stays atomic, and where the clean-up of
// the next run sweeps it away should the process die first.
core::Expected<std::string> copyToTmp(const Updater& u, const std::string& tmp,
                                      platform::FileMode mode) {
  auto copy = platform::OutputFile::CreateUnique(tmpDir(u), "copy-", mode);
  if (!copy) return core::Fail(copy.error());
  const std::string path = copy->Path();
  if (auto copied = copyFile(tmp, *copy); !copied) {
    std::error_code ec;
    fs::remove(path, ec);
    return core::Fail(copied.error());
  }
  return path;
}

}  // namespace

core::Status install(const Updater& u, const std::string& tmp, std::string_view manifestPath,
                     keepTmp keep) {
  const std::string target = localPath(u, manifestPath);
  const fs::path folder = fs::path(target).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::Fail(core::OsError("mkdir", folder.string(), ec));
  if (isFolder(target)) return notAFile(manifestPath);

  std::string source = tmp;
  if (keep == keepTmp::yes) {
    auto copy = copyToTmp(u, tmp, modeFor(manifestPath));
    if (!copy) return core::Fail(copy.error());
    source = *copy;
  } else if (isExecutable(manifestPath)) {
    if (auto runnable = platform::MakeExecutable(tmp); !runnable) return runnable;
  }
  auto renamed = renameOver(source, target);
  if (renamed) return {};
  if (keep == keepTmp::yes) fs::remove(source, ec);
  return core::Fail(NewLockedError(std::string(manifestPath), renamed.error()));
}

core::Status copyFile(const std::string& source, platform::OutputFile& destination) {
  auto in = platform::FileReader::Open(source);
  if (!in) return core::Fail(in.error());
  thread_local std::vector<unsigned char> buffer(copyBlock);
  while (true) {
    auto n = in->Read(buffer);
    if (!n) return core::Fail(n.error());
    const std::string_view block(reinterpret_cast<const char*>(buffer.data()), *n);
    if (auto written = destination.Write(block); !written) return written;
    if (*n < buffer.size()) break;
  }
  return destination.Close();
}

core::Status installSelf(const Updater& u, const std::string& tmp, std::string_view manifestPath) {
  const std::string target = localPath(u, manifestPath);
  const std::string old = (fs::path(target).parent_path() / oldLauncherExe).string();
  // Renaming a folder aside would leave it where CleanupOld can never remove it.
  if (isFolder(target)) return notAFile(manifestPath);
  if (auto runnable = platform::MakeExecutable(tmp); !runnable) return runnable;
  if constexpr (platform::RenameReplacesRunningExecutable) {
    // One rename: a process killed at any moment leaves the old launcher or the new one.
    auto renamed = renameOver(tmp, target);
    if (!renamed) return core::Fail(NewLockedError(std::string(manifestPath), renamed.error()));
    return {};
  }
  std::error_code ec;
  fs::remove(old, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::Fail(
        NewLockedError(std::string(oldLauncherExe), core::OsError("remove", old, ec)));
  }
  const bool existed = fs::exists(fs::symlink_status(target, ec));
  if (existed) {
    if (auto aside = renameOver(target, old); !aside) {
      return core::Fail(NewLockedError(std::string(manifestPath), aside.error()));
    }
  }
  auto renamed = renameOver(tmp, target);
  if (renamed) return {};
  if (existed) fs::rename(old, target, ec);
  return core::Fail(NewLockedError(std::string(manifestPath), renamed.error()));
}

bool isRunningExe(const Updater& u, std::string_view manifestPath) {
  if (u.SelfExe.empty()) return true;
  // Both resolved, links included: the running executable's path comes resolved by the
  // system, the game folder may be reached through a link. Paths, not inodes: after the
  // swap the running image and the new file are different files by design.
  auto resolved = [](const std::string& path) -> std::optional<std::string> {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return std::nullopt;
    return out.string();
  };
  const auto self = resolved(u.SelfExe);
  const auto target = resolved(localPath(u, manifestPath));
  return self && target && core::EqualFold(*self, *target);
}

}  // namespace talmora::patcher
