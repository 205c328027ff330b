// Paths and drives. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmora::platform {

// Absolute path of the running executable; empty when it cannot be found.
[[nodiscard]] std::string ExecutablePath();

// The user's folder for cached data: $XDG_CACHE_HOME when it is an absolute path, else
// $HOME/.cache; empty when neither is known.
[[nodiscard]] std::string UserCacheDir();

// Bytes available to this (unprivileged) user on the drive that holds `folder`.
[[nodiscard]] core::Expected<uint64_t> FreeDiskSpace(const std::string& folder);

}  // namespace talmora::platform
