// Reading and rewriting the game's config.ini. Any thread may call these; `Update` calls on
// one file are serialised inside the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::gameconfig {

// The whole file. A missing file is no error and reads as no bytes; any other failure is
// the platform's error, unwrapped.
[[nodiscard]] core::Expected<std::string> Read(const std::string& path);

// Takes the file's current bytes (none when it is missing) and gives its new bytes.
using Edit = std::function<core::Expected<std::string>(std::string_view bytes)>;

// Read, edit, write back. Nothing is written when reading or the edit fails (their error
// comes back unchanged) or when the edit changed nothing in an existing file. The new bytes
// go to `path` + ".tmp" (0644), which is renamed over the file; when that cannot be done
// the file is rewritten in place, and if even that fails its old bytes are put back.
[[nodiscard]] core::Status Update(const std::string& path, const Edit& edit);

}  // namespace talmora::gameconfig
