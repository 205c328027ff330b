// The structured text logger. One line per record:
//   time=<local RFC 3339, milliseconds> level=<LEVEL> msg=<message> key=value ...
// A Logger is a cheap handle; records from any thread are written as whole lines under
// the sink's lock.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace talmora::core {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute; its value is turned into text at once (errors as their message,
// durations as "1.5s", booleans as true/false).
class Attr {
 public:
  Attr(std::string_view key, std::string_view value) : key(key), value(value) {}
  Attr(std::string_view key, const std::string& value) : key(key), value(value) {}
  Attr(std::string_view key, const char* value) : key(key), value(value) {}
  Attr(std::string_view key, bool value) : key(key), value(value ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view key, T value)
      : key(key), value(std::to_string(value)) {}
  Attr(std::string_view key, double value);
  Attr(std::string_view key, const Error& err) : key(key), value(err.Message()) {}
  Attr(std::string_view key, const std::optional<Error>& err)
      : key(key), value(err ? err->Message() : "<nil>") {}
  Attr(std::string_view key, std::chrono::nanoseconds d);

  [[nodiscard]] const std::string& Key() const { return key; }
  [[nodiscard]] const std::string& Value() const { return value; }

 private:
  std::string key;
  std::string value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // A logger that discards every record.
  Logger() = default;
  static Logger Discard() { return {}; }
  // Each line (with its line feed) goes to `sink`, one call at a time.
  static Logger ToSink(Sink sink, Level minimum, WallClock clock = {});
  // Lines are appended to `file` and flushed; the caller keeps the file open.
  static Logger ToFile(std::FILE* file, Level minimum);

  [[nodiscard]] bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::Error, msg, attrs);
  }

 private:
  struct Output;
  std::shared_ptr<Output> out;
};

// The record's text without the trailing line feed; exposed for tests.
[[nodiscard]] std::string FormatRecord(std::chrono::system_clock::time_point time, Level level,
                                       std::string_view msg, std::initializer_list<Attr> attrs);
// Local time as 2025-03-01T14:05:09.120+01:00 (Z for UTC), milliseconds truncated.
[[nodiscard]] std::string FormatLocalTime(std::chrono::system_clock::time_point time);
// A key or value as the log line writes it: bare, or quoted when it must be.
[[nodiscard]] std::string LogText(std::string_view s);

}  // namespace talmora::core
