/*
 * Turns each log call into one line of text and hands it to a sink. ToSink fills an Output
 * (minimum level, clock, mutex, sink) that every copy of the returned Logger shares through a
 * shared pointer. Log checks Enabled, builds the line with FormatRecord before taking the lock,
 * and holds the mutex only around the sink call, so formatting on several threads can overlap
 * while each line is still written whole. FormatRecord writes time, level and message first, then
 * each attribute in the order given, passing every key and value through LogText, which quotes
 * only text that needs it.
 */
#include "core/logger.h"

#include <ctime>
#include <mutex>

#include "core/text.h"

namespace talmora::core {

Attr::Attr(std::string_view key, double value) : key(key), value(fmt::format("{}", value)) {}

Attr::Attr(std::string_view key, std::chrono::nanoseconds d)
    : key(key), value(FormatDuration(d)) {}

struct Logger::Output {
  Level minimum;
  WallClock clock;
  // Guards sink, so that lines from several threads never interleave.
  std::mutex mu;
  Sink sink;
};

Logger Logger::ToSink(Sink sink, Level minimum, WallClock clock) {
  Logger logger;
  logger.out = std::make_shared<Output>();
  logger.out->minimum = minimum;
  // A null clock falls back to the system clock, so callers that do not need a fixed clock can
  // leave it out.
  logger.out->clock = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
  logger.out->sink = std::move(sink);
  return logger;
}

Logger Logger::ToFile(std::FILE* file, Level minimum) {
  return ToSink(
      [file](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fflush(file);
      },
      minimum);
}

bool Logger::Enabled(Level level) const {
  // A default-constructed or Discard logger has no Output and is disabled at every level; levels
  // compare by number, so with a minimum of Info (0), Warn (4) passes and Debug (-4) does not.
  return out && static_cast<int>(level) >= static_cast<int>(out->minimum);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line = FormatRecord(out->clock(), level, msg, attrs);
  line += '\n';
  std::lock_guard lock(out->mu);
  out->sink(line);
}

namespace {

// Empty text is quoted so that "key=" still shows a value. ASCII bytes are checked directly and
// other runes are decoded: an invalid sequence, a Unicode space or a non-printable rune forces
// quoting, so "a b" is quoted and "héllo" stays bare.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20) return true;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (!r.Valid || IsSpace(r.Rune) || !IsPrint(r.Rune)) return true;
    i += r.Width;
  }
  return false;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a Level value outside the four named ones, which then prints as INFO.
  return "INFO";
}

}  // namespace

std::string LogText(std::string_view s) { return needsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor, rather than truncation toward zero, keeps the millisecond remainder in 0..999 even for
  // instants before the epoch.
  const auto secs = floor<seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&t, &local);  // C23 and POSIX; the zone comes from the environment
  // The offset is the local wall clock read as if it were UTC, minus the instant.
  const auto wall = sys_days(year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday) +
                    hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
  // In a zone one hour ahead of UTC, a local wall clock of 15:05:09 read as UTC is 60 minutes past
  // the instant 14:05:09 UTC, so the suffix is "+01:00"; an offset of 0 keeps "Z".
  const auto offset = duration_cast<minutes>(wall - secs).count();
  std::string zone = "Z";
  if (offset != 0) {
    // The sign is written separately, so an offset of -330 minutes becomes "-05:30".
    const auto magnitude = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis, zone);
}

std::string FormatRecord(std::chrono::system_clock::time_point time, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=" + FormatLocalTime(time);
  line += " level=";
  line += levelName(level);
  line += " msg=";
  line += LogText(msg);
  for (const Attr& attr : attrs) {
    line += ' ';
    line += LogText(attr.Key());
    line += '=';
    line += LogText(attr.Value());
  }
  return line;
}

}  // namespace talmora::core
