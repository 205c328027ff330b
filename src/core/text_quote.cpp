// Quoting text for messages, with escapes for what cannot be shown as it is.
#include <cstdint>

#include "core/text.h"

namespace talmora::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of `value`, most significant first: 0x7F with 2 digits takes
// shift 4 for '7', then shift 0 for 'f'.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    // An undecodable byte is shown alone as \xNN and the walk steps one byte, so the bytes after
    // it are tried again as runes.
    if (!r.Valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.Width;
    const char32_t c = r.Rune;
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      AppendUtf8(out, c);
    } else {
      switch (c) {
        case U'\a':
          out += "\\a";
          break;
        case U'\b':
          out += "\\b";
          break;
        case U'\f':
          out += "\\f";
          break;
        case U'\n':
          out += "\\n";
          break;
        case U'\r':
          out += "\\r";
          break;
        case U'\t':
          out += "\\t";
          break;
        case U'\v':
          out += "\\v";
          break;
        default:
          if (c < U' ' || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            appendHex(out, c, 4);
          } else {
            out += "\\U";
            appendHex(out, c, 8);
          }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace talmora::core
