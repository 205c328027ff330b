// Lower-casing for path comparisons. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace talmora::manifest {

// The simple Unicode lower-case mapping of each character. Nearly every path is ASCII,
// where the mapping is the ASCII one, so those skip the per-character Unicode lookup.
inline std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return core::ToLower(s);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace talmora::manifest
