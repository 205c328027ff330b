// The non-blocking exclusive lock that the file lock and the single-instance check share.
#pragma once

#include <string>

#include "core/error.h"

namespace talmora::platform {

// Takes an exclusive flock on `fd` without waiting: true when held, false while another
// open file holds it, an error naming `path` otherwise. flock, not fcntl locks: those belong
// to the process, so a second lock taken by another thread of this process would succeed,
// and closing any descriptor of the file would drop them.
[[nodiscard]] core::Expected<bool> tryExclusiveLock(int fd, const std::string& path);

}  // namespace talmora::platform
