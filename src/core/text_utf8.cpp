// UTF-8: decoding and encoding runes.
#include <cstdint>

#include "core/text.h"

namespace talmora::core {

// `pos` must lie inside `s`. An invalid sequence gives U+FFFD with width 1 and Valid false, so a
// caller steps past one byte and tries again at the next.
DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune invalid{0xFFFD, 1, false};
  int need;
  char32_t rune;
  char32_t minimum;
  // C0 and C1 could only begin overlong two-byte forms and F5 up would pass U+10FFFF, so those
  // lead bytes fail here at once.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, rune = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, rune = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return invalid;
  }
  for (int i = 1; i <= need; ++i) {
    // A sequence cut short by the end of `s` is invalid.
    if (pos + i >= s.size()) return invalid;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return invalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates: E0 80 80 builds 0, below the
  // 0x800 minimum.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
  return {rune, need + 1, true};
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (!r.Valid) return false;
    i += r.Width;
  }
  return true;
}

// Picks the length from the value: U+00B5 gives 0xC0|(0xB5>>6) = C2, then 0x80|(0xB5&0x3F) = B5.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace talmora::core
