// Replacing files the launcher owns. Safe from any thread for distinct paths.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::core {

// Replaces the file whole: a reader sees the old bytes or the new, never a mix. Creates
// the folder (0755) and writes a sibling named `path` + ".tmp" (0644), then renames it over
// `path`; when the rename fails the sibling is removed and the rename error returned.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view bytes);

// Reads a whole file, refusing one larger than `limit` bytes.
[[nodiscard]] Expected<std::string> ReadFile(const std::string& path, size_t limit);

}  // namespace talmora::core
