/*
 * Opens the launcher's log file, rotating an oversized one, and wraps it in a logger whose sink
 * and close function share one mutex-guarded file handle.
 */
#include "launcher/logfile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "platform/output_file.h"

namespace talmora::launcher::logfile {

core::Expected<File> Open(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path folder = fs::path(path).parent_path();
  // A bare file name has no folder part, so nothing is created.
  if (!folder.empty()) {
    fs::create_directories(folder, ec);
    if (ec) return core::Fail(core::OsError("mkdir", folder.string(), ec));
  }
  // A missing file makes file_size fail, and the file is then simply created below; a file of
  // 5242881 bytes is rotated.
  if (const auto size = fs::file_size(path, ec); !ec && static_cast<int64_t>(size) > MaxBytes) {
    const std::string old = path + ".old";
    // The error from remove is not checked, so a missing .old file does not stop the rename.
    fs::remove(old, ec);
    if (std::rename(path.c_str(), old.c_str()) != 0) {
      return core::Fail(core::OsError("rename", path, errno));
    }
  }
  auto file = platform::OpenAppendStream(path);
  if (!file) return core::Fail(file.error());
  return File(*file);
}

}  // namespace talmora::launcher::logfile

namespace talmora::launcher {

std::pair<core::Logger, std::function<void()>> openLogger(const std::string& gameDir, bool debug) {
  const std::string path =
      (std::filesystem::path(gameDir) / "Log" / "talmora-launcher.log").string();
  auto file = logfile::Open(path);
  if (!file) return {core::Logger::Discard(), [] {}};
  struct Output {
    // Guards file; records may come from any thread, also after the close.
    std::mutex mu;
    logfile::File file;
  };
  auto out = std::make_shared<Output>();
  out->file = std::move(*file);
  auto log = core::Logger::ToSink(
      [out](std::string_view line) {
        std::lock_guard lock(out->mu);
        if (!out->file) return;
        std::fwrite(line.data(), 1, line.size(), out->file.get());
        // Flushing each line means the file holds every record written so far, even when the
        // process ends without closing it.
        std::fflush(out->file.get());
      },
      debug ? core::Level::Debug : core::Level::Info);
  auto close = [out] {
    std::lock_guard lock(out->mu);
    out->file.reset();
  };
  return {log, close};
}

}  // namespace talmora::launcher
