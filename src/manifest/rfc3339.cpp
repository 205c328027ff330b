/*
 * Checks that a `created` value is an RFC 3339 date and time. `problem` reads each field at a
 * fixed offset and returns the first reason the text fails, and checkRfc3339 turns that reason
 * into an error that quotes the text. Because every field sits at a set position, each one must
 * have its full width.
 */
#include "manifest/internal/rfc3339.h"

#include "core/text.h"

namespace talmora::manifest {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `width` digits at `pos`; -1 when any of them is missing or not a digit.
int number(std::string_view s, size_t pos, size_t width) {
  // Checking the length first keeps a short text from being read past its end; "2024-1" gives -1
  // for the month.
  if (s.size() < pos + width) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (!isDigit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // This is only reached once the month is known to be 1 to 12, so the index stays in range.
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

bool expect(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// The reason `text` is not a date and time, or empty when it is one.
const char* problem(std::string_view s) {
  const int year = number(s, 0, 4);
  const int month = number(s, 5, 2);
  const int day = number(s, 8, 2);
  if (year < 0 || !expect(s, 4, '-') || month < 0 || !expect(s, 7, '-') || day < 0) {
    return "want a date YYYY-MM-DD";
  }
  if (month < 1 || month > 12) return "month out of range";
  if (day < 1 || day > daysIn(month, year)) return "day out of range";
  if (!expect(s, 10, 'T')) return "want T between date and time";
  const int hour = number(s, 11, 2);
  const int minute = number(s, 14, 2);
  const int second = number(s, 17, 2);
  if (hour < 0 || !expect(s, 13, ':') || minute < 0 || !expect(s, 16, ':') || second < 0) {
    return "want a time HH:MM:SS";
  }
  if (hour > 23) return "hour out of range";
  if (minute > 59) return "minute out of range";
  if (second > 59) return "second out of range";
  size_t pos = 19;
  if (expect(s, pos, '.')) {
    // `digits` marks where the fraction starts, so an empty fraction such as "12:00:00.Z" is
    // caught.
    const size_t digits = ++pos;
    while (pos < s.size() && isDigit(s[pos])) ++pos;
    if (pos == digits) return "want digits after the decimal point";
  }
  if (expect(s, pos, 'Z')) {
    ++pos;
  } else if (expect(s, pos, '+') || expect(s, pos, '-')) {
    // For "+05:30" at position 19, the hours are read at 20, the colon at 22 and the minutes at
    // 23, which leaves pos at 25.
    const int zoneHour = number(s, pos + 1, 2);
    const int zoneMinute = number(s, pos + 4, 2);
    if (zoneHour < 0 || !expect(s, pos + 3, ':') || zoneMinute < 0)
      return "want a zone Z or +hh:mm";
    if (zoneHour > 23) return "zone hour out of range";
    if (zoneMinute > 59) return "zone minute out of range";
    pos += 6;
  } else {
    return "want a zone Z or +hh:mm";
  }
  // The zone must end the text; anything after "Z" or the offset is refused.
  if (pos != s.size()) return "extra text after the zone";
  return nullptr;
}

}  // namespace

core::Status checkRfc3339(std::string_view text) {
  if (const char* reason = problem(text)) {
    return core::Failf("parsing time {}: {}", core::Quote(text), reason);
  }
  return {};
}

}  // namespace talmora::manifest
