// A cursor over JSON text for readers of one fixed document shape, the shape this program
// writes: they take the plain spellings (strings without escapes, integers without fraction
// or exponent) and leave every other spelling, valid or not, to a general JSON reader.
// What a cursor accepts is always valid JSON with the same meaning. Any thread; one
// cursor per thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include "core/text.h"

namespace talmora::core {

class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text)
      : begin(text.data()), at(begin), end(at + text.size()) {}

  [[nodiscard]] bool AtEnd() const { return at == end; }
  [[nodiscard]] size_t Left() const { return static_cast<size_t>(end - at); }
  // Bytes taken so far.
  [[nodiscard]] size_t Offset() const { return static_cast<size_t>(at - begin); }
  // The last read failed only because the text ended: a reader of a file in blocks reads
  // on and tries again with more.
  [[nodiscard]] bool Truncated() const { return truncated; }

  // Skips JSON white space.
  void SkipSpace() {
    while (at != end && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) ++at;
  }
  // Takes `text` when the input continues with it.
  [[nodiscard]] bool Literal(std::string_view text) {
    truncated = Left() < text.size() && text.starts_with(std::string_view(at, Left()));
    if (Left() < text.size() || std::string_view(at, text.size()) != text) return false;
    at += text.size();
    return true;
  }
  // A string of valid UTF-8 without escapes or control characters; `out` points into the
  // input.
  [[nodiscard]] bool String(std::string_view& out) {
    truncated = at == end;
    if (at == end || *at != '"') return false;
    const char* start = ++at;
    bool ascii = true;
    for (; at != end && *at != '"'; ++at) {
      const auto byte = static_cast<unsigned char>(*at);
      if (byte < 0x20 || byte == '\\') return false;
      ascii &= byte < 0x80;
    }
    if (at == end) return truncated = true, false;
    out = std::string_view(start, static_cast<size_t>(at - start));
    ++at;
    return ascii || ValidUtf8(out);
  }
  // An integer in JSON's form ("0", "-12"; not "012", "-0" or "1.0") within int64_t.
  // A number cut by the end of the text reads as its first digits; the read after it then
  // reports the cut.
  [[nodiscard]] bool Integer(int64_t& out) {
    const char* digits = at != end && *at == '-' ? at + 1 : at;
    truncated = digits == end;
    if (digits == end || *digits < '0' || *digits > '9') return false;
    if (*digits == '0' && (digits != at || (digits + 1 != end && isDigit(digits[1])))) {
      return false;
    }
    auto [next, ec] = std::from_chars(at, end, out);
    if (ec != std::errc{}) return false;
    if (next != end && (*next == '.' || *next == 'e' || *next == 'E')) return false;
    at = next;
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  const char* begin;
  const char* at;
  const char* end;
  bool truncated = false;
};

}  // namespace talmora::core
