// Content hashes of installed and downloaded files. Safe from several threads at once.
#pragma once

#include <string>

#include "core/error.h"
#include "patcher/updater.h"

namespace talmora::patcher {

// The Updater's Hash setting when present, else sha256File.
[[nodiscard]] core::Expected<std::string> hashFile(const Updater& u, const std::string& path);
// SHA-256 of the file's bytes as 64 lower-case hex digits, read in a streaming fashion.
[[nodiscard]] core::Expected<std::string> sha256File(const std::string& path);

}  // namespace talmora::patcher
