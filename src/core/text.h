// Text helpers shared by every module, one source file per concept: UTF-8 (text_utf8), Unicode
// classes and case (text_unicode), quoting, durations. Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace talmora::core {

struct DecodedRune {
  char32_t Rune;  // U+FFFD for an invalid byte
  int Width;      // bytes consumed: 1 for an invalid byte
  bool Valid;
};
// Decodes the UTF-8 sequence at `pos`; overlong forms, surrogates and values past
// U+10FFFF are invalid and consume one byte.
[[nodiscard]] DecodedRune DecodeRune(std::string_view s, size_t pos);
[[nodiscard]] bool ValidUtf8(std::string_view s);
void AppendUtf8(std::string& out, char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
[[nodiscard]] bool IsPrint(char32_t rune);
// Unicode white space (the Latin-1 blanks, U+0085, U+00A0 and the White_Space property).
[[nodiscard]] bool IsSpace(char32_t rune);

// Maps each code point to its simple lower-case form; invalid bytes are kept as they are.
[[nodiscard]] std::string ToLower(std::string_view s);
// Maps each code point by simple case folding; invalid bytes are kept as they are.
[[nodiscard]] std::string FoldCase(std::string_view s);
// Equal under simple case folding.
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);
// Removes Unicode white space at both ends.
[[nodiscard]] std::string_view TrimSpace(std::string_view s);

// Double-quoted with backslash escapes: printable runes kept, \a \b \f \n \r \t \v,
// \xNN for other control bytes and invalid bytes, \uNNNN / \UNNNNNNNN for other
// non-printable runes.
[[nodiscard]] std::string Quote(std::string_view s);

// A duration written as "350ms", "1.5s", "2m3.004s", "1h0m0s", "0s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace talmora::core
