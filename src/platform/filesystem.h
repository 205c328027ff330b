// Paths and drives. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmora::platform {

// Whether renaming a file over a running program's executable replaces it. It does on
// POSIX, in one atomic step; Windows refuses, so there the program is renamed aside first.
#if defined(_WIN32)
inline constexpr bool RenameReplacesRunningExecutable = false;
#else
inline constexpr bool RenameReplacesRunningExecutable = true;
#endif

// Absolute path of the running executable; empty when it cannot be found.
[[nodiscard]] std::string ExecutablePath();

// The user's folder for cached data: $XDG_CACHE_HOME when it is an absolute path, else
// $HOME/.cache; empty when neither is known.
[[nodiscard]] std::string UserCacheDir();

// Writes everything waiting in memory for the file system that holds `folder` to the drive
// and waits for it; a failed write-back since the last call is reported.
[[nodiscard]] core::Status SyncFileSystem(const std::string& folder);

// Bytes available to this (unprivileged) user on the drive that holds `folder`.
[[nodiscard]] core::Expected<uint64_t> FreeDiskSpace(const std::string& folder);

}  // namespace talmora::platform
