/*
 * UTF-8 decoding and encoding, Unicode classes from ICU, case mapping, trimming, quoting and
 * duration text. DecodeRune is the one decoder the other functions walk strings with: each loop
 * decodes at an index and advances by the returned width, which is 1 for an invalid byte, so every
 * loop makes progress and handles invalid bytes one at a time. mapRunes applies a per-rune mapping
 * and is shared by ToLower and FoldCase. FormatDuration fills a fixed buffer from its end
 * backwards, so units and fraction are written before the digits that precede them.
 */
#include "core/text.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "core/ascii.h"

namespace talmora::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, most significant first: 0x1F with 4 digits gives "001f";
// bits above that width are dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (r.valid) {
      AppendUtf8(out, map(r.rune));
    } else {
      // An invalid byte is copied unchanged, so a mapping never alters bytes that are not valid
      // UTF-8.
      out += s[i];
    }
    i += r.width;
  }
  return out;
}

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  // Requires pos < s.size(); the first byte is read without a check.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  const DecodedRune invalid{0xFFFD, 1, false};
  int need;
  char32_t rune;
  char32_t minimum;
  // 0xC0 and 0xC1 could only begin overlong two-byte forms, and lead bytes from 0xF5 up would
  // exceed U+10FFFF, so these ranges leave them out.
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
    // A sequence cut off by the end of the string is invalid and consumes only its lead byte.
    if (pos + i >= s.size()) return invalid;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return invalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below the three-byte minimum 0x800, so it is rejected as overlong; ED
  // A0 80 decodes to 0xD800, a surrogate.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return invalid;
  return {rune, need + 1, true};
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.width;
  }
  return true;
}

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
    // Four-byte form for 0x10000 and above: U+1F600 becomes F0 9F 98 80.
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsPrint(char32_t r) {
  // The ASCII space is the only separator counted as printable; controls, format, private-use,
  // unassigned and other separator runes fall to the default and return false.
  if (r == U' ') return true;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      // The cases above cover every blank at or below 0xFF, so ICU is asked only about higher
      // runes.
      return r > 0xFF && u_isUWhiteSpace(static_cast<UChar32>(r));
  }
}

std::string ToLower(std::string_view s) {
  // Nearly every path and key is ASCII, where the mapping is the ASCII one: those skip the
  // per-character Unicode lookup.
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out) c = AsciiLower(c);
    return out;
  }
  return mapRunes(
      s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string FoldCase(std::string_view s) {
  return mapRunes(s, [](char32_t r) {
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
  });
}

// Equal bytes return at once, without building two folded copies.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

namespace {

// The width of the white-space rune that ends `s`, or 0. Only a valid rune that ends
// exactly at the end counts; an invalid byte is never white space.
size_t trailingSpace(std::string_view s) {
  // Steps back over at most three continuation bytes to a possible lead byte: for "a" C2 A0 it
  // stops at C2, which decodes to U+00A0 of width 2, so 2 is returned.
  size_t start = s.size();
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  const DecodedRune r = DecodeRune(s, start);
  // A lead byte followed by extra stray continuation bytes decodes to fewer bytes than the tail
  // and counts as no space.
  const bool whole = r.valid && start + static_cast<size_t>(r.width) == s.size();
  return whole && IsSpace(r.rune) ? s.size() - start : 0;
}

}  // namespace

// Looks only at the ends, so trimming a long line costs what its blanks cost.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s, 0);
    // An invalid byte stops the trim from the front.
    if (!r.valid || !IsSpace(r.rune)) break;
    s.remove_prefix(static_cast<size_t>(r.width));
  }
  while (size_t width = trailingSpace(s)) s.remove_suffix(width);
  return s;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      // An invalid byte is written as \x and its raw value, and only that byte is consumed.
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.width;
    const char32_t c = r.rune;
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
          // Remaining controls get two hex digits: ESC becomes \x1b.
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

namespace {

// Writes the fraction digits of v (prec of them) backwards into buf ending at w,
// dropping trailing zeros; returns the new start and v without its fraction.
size_t formatFraction(std::array<char, 40>& buf, size_t w, uint64_t& v, int prec) {
  // Digits are produced from the right and written only from the first nonzero one, so trailing
  // zeros drop; 1500000 with prec 6 writes "5", then ".", leaving v as 1, which gives "1.5ms".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t formatInt(std::array<char, 40>& buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  std::array<char, 40> buf{};
  size_t w = buf.size();
  const bool negative = d.count() < 0;
  // Negating in unsigned arithmetic keeps the most negative count from overflowing.
  uint64_t u = negative ? -static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  // Below one second the unit follows the size: ns with no fraction, µs with 3 fraction digits, ms
  // with 6.
  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, two bytes
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = formatFraction(buf, w, u, prec);
    w = formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // From one second up: 123004000000 ns gives ".004" and v = 123, then 123 % 60 = 3 seconds and
    // 2 minutes, so "2m3.004s"; minutes are written even when zero, as in "1h0m0s".
    w = formatFraction(buf, w, u, 9);
    w = formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = formatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace talmora::core
