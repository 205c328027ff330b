/*
 * Checks the logger's line format: time, level and msg, then the attributes as key=value in the
 * given order, with values quoted only when needed. Local time is shown with a numeric offset.
 * Records below the minimum level are dropped, each record reaches the sink as one newline-ended
 * line, and concurrent records stay whole. The fixture pins the time zone and restores the
 * previous one.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "core/text.h"

namespace talmora::core {
namespace {

// Sets TZ with setenv and tzset, which change process-wide state, so these tests must not run
// alongside others that read local time.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { setZone("UTC0"); }
  // Restores the TZ seen at the first setZone, or removes it if there was none; tzset makes the C
  // library reread it.
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void setZone(const char* tz) {
    // saved_ makes sure only the original value is recorded, even when a test changes zone several
    // times.
    if (!saved_) {
      saved_ = true;
      if (const char* v = std::getenv("TZ")) old_ = v;
    }
    setenv("TZ", tz, 1);
    tzset();
  }
  bool saved_ = false;
  std::optional<std::string> old_;
};

// 2025-03-01T13:05:09.120987Z
const auto kInstant =
    std::chrono::system_clock::time_point(std::chrono::microseconds(1740834309120987));

// The time field is UTC with milliseconds, cut off rather than rounded: .120987 becomes .120.
TEST_F(LoggerTest, LineFormatWithZoneOffsets) {
  EXPECT_EQ(
      FormatRecord(kInstant, Level::Info, "launcher starting", {{"gameDir", "C:\\Games\\Talmora"}}),
      "time=2025-03-01T13:05:09.120Z level=INFO msg=\"launcher starting\" "
      "gameDir=C:\\Games\\Talmora");
  // POSIX TZ strings give the offset west of UTC. So CET-1 is one hour ahead (+01:00), and
  // XST+3:30 is three and a half hours behind (-03:30).
  setZone("CET-1");
  EXPECT_EQ(FormatLocalTime(kInstant), "2025-03-01T14:05:09.120+01:00");
  setZone("XST+3:30");
  EXPECT_EQ(FormatLocalTime(kInstant), "2025-03-01T09:35:09.120-03:30");
}

TEST_F(LoggerTest, ValueQuotingTable) {
  struct Case {
    std::string in, want;
  };
  // A value stays bare unless it is empty or holds a space, "=", a quote, a control character,
  // invalid UTF-8 or a non-printable character. A backslash or a 0x7f byte alone does not force
  // quoting.
  const Case cases[] = {
      {"bare", "bare"},
      {"", R"("")"},
      {"C:\\Program Files\\x", R"("C:\\Program Files\\x")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"\x01", R"("\x01")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"back\\slash", "back\\slash"},
      {"del\x7f", "del\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(c.in), c.want) << c.want;
}

TEST_F(LoggerTest, AttributeKindsAndOrder) {
  const Error err = Error::New("update server unreachable");
  // An error prints its message, an empty optional error prints <nil>, and durations use the
  // FormatDuration style.
  auto line = FormatRecord(kInstant, Level::Warn, "x",
                           {{"n", 42},
                            {"ok", true},
                            {"err", err},
                            {"nil", std::optional<Error>()},
                            {"duration", std::chrono::milliseconds(1500)},
                            {"neg", int64_t{-7}}});
  EXPECT_EQ(line,
            "time=2025-03-01T13:05:09.120Z level=WARN msg=x n=42 ok=true "
            "err=\"update server unreachable\" nil=<nil> duration=1.5s neg=-7");
}

TEST_F(LoggerTest, MinimumLevelAndWholeLines) {
  std::vector<std::string> lines;
  // The third argument replaces the clock so the time field is fixed.
  Logger log = Logger::ToSink([&](std::string_view line) { lines.emplace_back(line); }, Level::Info,
                              [] { return kInstant; });
  // Debug is below the Info minimum, so nothing reaches the sink.
  log.Debug("hidden");
  log.Info("shown", {{"k", "v"}});
  log.Error("bad");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "time=2025-03-01T13:05:09.120Z level=INFO msg=shown k=v\n");
  EXPECT_EQ(lines[1], "time=2025-03-01T13:05:09.120Z level=ERROR msg=bad\n");
  // Discard gives a logger with nowhere to write; calling it must do nothing.
  Logger::Discard().Error("nothing happens");
}

TEST_F(LoggerTest, ConcurrentRecordsNeverInterleave) {
  std::string out;
  Logger log = Logger::ToSink([&](std::string_view line) { out += line; }, Level::Debug);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) log.Info("record", {{"thread", t}, {"i", i}});
    });
  }
  threads.clear();
  size_t lines = 0;
  // The sink appends without a lock of its own, so getting 2000 lines (4 threads times 500) also
  // relies on the logger calling the sink one record at a time.
  for (size_t pos = 0; (pos = out.find('\n', pos)) != std::string::npos; ++pos) ++lines;
  EXPECT_EQ(lines, 2000u);
}

}  // namespace
}  // namespace talmora::core
