// Paths and drives. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace talmora::platform {

// Absolute path of the running executable; empty when it cannot be found.
[[nodiscard]] std::string ExecutablePath();

// Bytes available to this (unprivileged) user on the drive that holds `folder`.
[[nodiscard]] core::Expected<uint64_t> FreeDiskSpace(const std::string& folder);

}  // namespace talmora::platform
