// Durations as text ("1.5s", "2m3.004s").
#include <array>
#include <cstdint>

#include "core/text.h"

namespace talmora::core {
namespace {

// Writes the fraction digits of v (prec of them) backwards into buf ending at w,
// dropping trailing zeros; returns the new start and v without its fraction.
size_t formatFraction(std::array<char, 40>& buf, size_t w, uint64_t& v, int prec) {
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
  uint64_t u = negative ? -static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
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
