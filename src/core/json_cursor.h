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
      : begin_(text.data()), p_(begin_), end_(p_ + text.size()) {}

  [[nodiscard]] bool AtEnd() const { return p_ == end_; }
  [[nodiscard]] size_t Left() const { return static_cast<size_t>(end_ - p_); }
  // Bytes taken so far.
  [[nodiscard]] size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  // The last read failed only because the text ended: a reader of a file in blocks reads
  // on and tries again with more.
  [[nodiscard]] bool Truncated() const { return truncated_; }

  // Skips JSON white space.
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Takes `text` when the input continues with it.
  [[nodiscard]] bool Literal(std::string_view text) {
    truncated_ = Left() < text.size() && text.starts_with(std::string_view(p_, Left()));
    if (Left() < text.size() || std::string_view(p_, text.size()) != text) return false;
    p_ += text.size();
    return true;
  }
  // A string of valid UTF-8 without escapes or control characters; `out` points into the
  // input.
  [[nodiscard]] bool String(std::string_view& out) {
    truncated_ = p_ == end_;
    if (p_ == end_ || *p_ != '"') return false;
    const char* start = ++p_;
    bool ascii = true;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      const auto byte = static_cast<unsigned char>(*p_);
      if (byte < 0x20 || byte == '\\') return false;
      ascii &= byte < 0x80;
    }
    if (p_ == end_) return truncated_ = true, false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return ascii || ValidUtf8(out);
  }
  // An integer in JSON's form ("0", "-12"; not "012", "-0" or "1.0") within int64_t.
  // A number cut by the end of the text reads as its first digits; the read after it then
  // reports the cut.
  [[nodiscard]] bool Integer(int64_t& out) {
    const char* digits = p_ != end_ && *p_ == '-' ? p_ + 1 : p_;
    truncated_ = digits == end_;
    if (digits == end_ || *digits < '0' || *digits > '9') return false;
    if (*digits == '0' && (digits != p_ || (digits + 1 != end_ && isDigit(digits[1])))) {
      return false;
    }
    auto [next, ec] = std::from_chars(p_, end_, out);
    if (ec != std::errc{}) return false;
    if (next != end_ && (*next == '.' || *next == 'e' || *next == 'E')) return false;
    p_ = next;
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool truncated_ = false;
};

}  // namespace talmora::core
