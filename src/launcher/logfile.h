// The launcher's log file, rotated once per start. Called once, on the main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "core/error.h"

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
