// Unicode classes, case mapping and white space, by ICU's tables.
#include <unicode/uchar.h>

#include "core/ascii.h"
#include "core/text.h"

namespace talmora::core {
namespace {

template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    if (r.Valid) {
      AppendUtf8(out, map(r.Rune));
    } else {
      out += s[i];
    }
    i += r.Width;
  }
  return out;
}

}  // namespace

bool IsPrint(char32_t r) {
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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

namespace {

// The width of the white-space rune that ends `s`, or 0. Only a valid rune that ends
// exactly at the end counts; an invalid byte is never white space.
size_t trailingSpace(std::string_view s) {
  size_t start = s.size();
  while (start > 0 && s.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  if (start == s.size()) return 0;
  const DecodedRune r = DecodeRune(s, start);
  const bool whole = r.Valid && start + static_cast<size_t>(r.Width) == s.size();
  return whole && IsSpace(r.Rune) ? s.size() - start : 0;
}

}  // namespace

// Looks only at the ends, so trimming a long line costs what its blanks cost.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s, 0);
    if (!r.Valid || !IsSpace(r.Rune)) break;
    s.remove_prefix(static_cast<size_t>(r.Width));
  }
  while (size_t width = trailingSpace(s)) s.remove_suffix(width);
  return s;
}

}  // namespace talmora::core
