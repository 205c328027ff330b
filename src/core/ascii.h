// ASCII-only character helpers, for protocol names, document keys and number literals,
// where Unicode case rules must not apply. Pure; any thread.
#pragma once

#include <algorithm>
#include <string_view>

namespace talmora::core {

[[nodiscard]] constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equal when A-Z and a-z are taken as the same; every other byte must match exactly.
[[nodiscard]] constexpr bool EqualAsciiFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

[[nodiscard]] constexpr bool IsAscii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace talmora::core
