// The progress of a long task as the command-line tools show it. On a terminal it is one
// line rewritten in place, and a log record never lands on it: the record clears the line,
// prints on a line of its own, and the progress is drawn again below it. Elsewhere (a pipe,
// a file) it is a plain line per second and per phase. Safe from any thread: one lock
// orders the progress and the records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace talmora::tools {

struct ProgressSnapshot {
  std::string Phase;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
};

struct TerminalInfo {
  bool Interactive = false;  // the progress stream is a terminal (platform::IsTerminal)
  int Columns = 0;           // its width; 0 when unknown
};

class ProgressLine {
 public:
  ProgressLine(std::FILE* out, TerminalInfo terminal);

  void Show(const ProgressSnapshot& snapshot);
  // Takes the line off the terminal for good; later records and text print plainly.
  void Finish();
  // Writes `text` (whole lines) to `to` the way a log record is written.
  void Print(std::FILE* to, std::string_view text);
  // A logger sink that writes each record to `to` through Print. It keeps this line's
  // state alive, so a logger may outlive the ProgressLine.
  [[nodiscard]] core::Logger::Sink LogSink(std::FILE* to);

  // One progress line: phase, a bar when `bar` is set, percentage, files, bytes, and speed
  // and time left when `speed` (bytes per second) is above 0.
  [[nodiscard]] static std::string Format(const ProgressSnapshot& snapshot, double speed, bool bar);
  // "0 B", "1.5 KiB", "2.0 GiB".
  [[nodiscard]] static std::string HumanBytes(double bytes);

 private:
  struct State;
  std::shared_ptr<State> state;
};

}  // namespace talmora::tools
