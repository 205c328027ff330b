#include "tools/progress_line.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "core/text.h"

namespace talmora::tools {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int barWidth = 24;
// Speed is measured over at least this long, so that it does not flicker.
constexpr auto speedWindow = 500ms;
// A terminal line is redrawn at most this often within a phase: hashing many small files
// reports far more often than anyone can read.
constexpr auto redrawEvery = 50ms;
// Away from a terminal, a changed line is printed at most this often.
constexpr auto plainEvery = 1s;
constexpr std::string_view clearLine = "\r\033[K";

void write(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

struct ProgressLine::State {
  State(std::FILE* o, TerminalInfo t) : out(o), term(t) {}

  std::FILE* const out;
  const TerminalInfo term;

  // Guards everything below and the order of writes to the streams.
  std::mutex mu;
  std::string drawn;  // the line now on the terminal; empty when none
  bool finished = false;
  std::string phase;
  int64_t speedBytes = 0;
  Clock::time_point speedSince{};
  double speed = 0;
  Clock::time_point drawnAt{};
  std::string pendingPlain;  // the latest line not printed yet
  std::string lastPlain;
  Clock::time_point plainSince{};

  void flushPlain() {
    if (!pendingPlain.empty() && pendingPlain != lastPlain) {
      write(out, pendingPlain + "\n");
      lastPlain = pendingPlain;
    }
    pendingPlain.clear();
  }

  void measure(const ProgressSnapshot& s, Clock::time_point now) {
    if (s.Phase != phase) {
      phase = s.Phase;
      speedBytes = s.BytesDone;
      speedSince = now;
      speed = 0;
      return;
    }
    const double seconds = std::chrono::duration<double>(now - speedSince).count();
    if (now - speedSince >= speedWindow) {
      speed = static_cast<double>(s.BytesDone - speedBytes) / seconds;
      speedBytes = s.BytesDone;
      speedSince = now;
    }
  }

  std::string fit(std::string line) const {
    // The last column stays free: writing into it makes some terminals wrap at once.
    if (term.Columns > 1 && line.size() >= static_cast<size_t>(term.Columns)) {
      line.resize(static_cast<size_t>(term.Columns - 1));
    }
    return line;
  }
};

ProgressLine::ProgressLine(std::FILE* out, TerminalInfo terminal)
    : state(std::make_shared<State>(out, terminal)) {}

void ProgressLine::Show(const ProgressSnapshot& snapshot) {
  State& s = *state;
  const auto now = Clock::now();
  std::lock_guard lock(s.mu);
  if (s.finished) return;
  const bool newPhase = snapshot.Phase != s.phase;
  s.measure(snapshot, now);
  if (s.term.Interactive) {
    const bool complete =
        snapshot.FilesDone == snapshot.FilesTotal && snapshot.BytesDone == snapshot.BytesTotal;
    if (!newPhase && !complete && now - s.drawnAt < redrawEvery) return;
    s.drawnAt = now;
    s.drawn = s.fit(Format(snapshot, s.speed, true));
    write(s.out, fmt::format("{}{}", clearLine, s.drawn));
    return;
  }
  // Away from a terminal the line of a phase is printed when the phase ends, and once a
  // second while it lasts: a log keeps how far each step went, not how it began.
  if (newPhase) {
    s.flushPlain();
    s.plainSince = now;
  }
  s.pendingPlain = Format(snapshot, s.speed, false);
  if (now - s.plainSince >= plainEvery) {
    s.flushPlain();
    s.plainSince = now;
  }
}

void ProgressLine::Finish() {
  State& s = *state;
  std::lock_guard lock(s.mu);
  if (!s.drawn.empty()) write(s.out, clearLine);
  s.drawn.clear();
  s.flushPlain();
  s.finished = true;
}

void ProgressLine::Print(std::FILE* to, std::string_view text) {
  State& s = *state;
  std::lock_guard lock(s.mu);
  if (!s.drawn.empty()) write(s.out, clearLine);
  write(to, text);
  if (!s.drawn.empty()) write(s.out, s.drawn);
}

core::Logger::Sink ProgressLine::LogSink(std::FILE* to) {
  return [line = *this, to](std::string_view record) mutable { line.Print(to, record); };
}

std::string ProgressLine::HumanBytes(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  if (unit == 0) return fmt::format("{:.0f} B", bytes);
  return fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::string ProgressLine::Format(const ProgressSnapshot& s, double speed, bool bar) {
  std::string line = s.Phase;
  double fraction = -1;
  if (s.BytesTotal > 0) {
    fraction = static_cast<double>(s.BytesDone) / static_cast<double>(s.BytesTotal);
  } else if (s.FilesTotal > 0) {
    fraction = static_cast<double>(s.FilesDone) / static_cast<double>(s.FilesTotal);
  }
  if (fraction >= 0) {
    fraction = std::min(fraction, 1.0);
    if (bar) {
      const int filled = static_cast<int>(fraction * barWidth);
      line += fmt::format("  [{}{}]", std::string(static_cast<size_t>(filled), '#'),
                          std::string(static_cast<size_t>(barWidth - filled), '-'));
    }
    line += fmt::format("  {:5.1f}%", 100 * fraction);
  }
  if (s.FilesTotal > 0) line += fmt::format("  {}/{} files", s.FilesDone, s.FilesTotal);
  if (s.BytesTotal > 0) {
    line += fmt::format("  {} / {}", HumanBytes(static_cast<double>(s.BytesDone)),
                        HumanBytes(static_cast<double>(s.BytesTotal)));
    if (speed > 0) {
      const auto left = std::chrono::seconds(
          static_cast<int64_t>(static_cast<double>(s.BytesTotal - s.BytesDone) / speed + 0.5));
      line += fmt::format("  {}/s  {} left", HumanBytes(speed), core::FormatDuration(left));
    }
  }
  return line;
}

}  // namespace talmora::tools
