// The launcher's log file, rotated once per start. Called once, on the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/logger.h"

namespace talmora::launcher::logfile {

// Size above which the log is moved aside when it is opened; a file of exactly this size
// is appended to.
inline constexpr int64_t MaxBytes = 5242880;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Creates the folder, moves a file larger than MaxBytes to "<path>.old" (replacing an
// older copy), and opens the file for appending, creating it when missing.
[[nodiscard]] core::Expected<File> Open(const std::string& path);

}  // namespace talmora::launcher::logfile

namespace talmora::launcher {

// The logger writing to <gameDir>/Log/talmora-launcher.log (DEBUG with `debug`, else
// INFO) and the function that closes the file. When the file cannot be opened every record
// is discarded and the close function does nothing. Records logged after the close, from
// any thread, are dropped.
[[nodiscard]] std::pair<core::Logger, std::function<void()>> openLogger(const std::string& gameDir,
                                                                        bool debug);

}  // namespace talmora::launcher
