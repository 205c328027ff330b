// Files that hold secrets, such as a signing key. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::platform {

// Creates `path` holding `bytes`, readable and writable by this user only (0600), and
// never replaces anything already there: an existing entry of that name, even one that
// appears meanwhile, is an "exists" error and is left untouched. The file appears
// complete or not at all.
[[nodiscard]] core::Status CreatePrivateFile(const std::string& path, std::string_view bytes);

}  // namespace talmora::platform
