#include "tools/progress_line.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace talmora::tools {
namespace {

// One stream standing in for a terminal that shows both the progress and the records.
class Screen {
 public:
  Screen() : file_(std::tmpfile()) {}
  ~Screen() { std::fclose(file_); }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  [[nodiscard]] std::FILE* File() const { return file_; }
  [[nodiscard]] std::string Bytes() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

const ProgressSnapshot downloading{
    .Phase = "downloading", .FilesDone = 1, .FilesTotal = 4, .BytesDone = 512, .BytesTotal = 2048};
const std::string clear = "\r\033[K";

TEST(ProgressLine, ARecordOnATerminalGetsALineOfItsOwnAndTheProgressComesBack) {
  Screen screen;
  ProgressLine line(screen.File(), {.Interactive = true});
  core::Logger log = core::Logger::ToSink(line.LogSink(screen.File()), core::Level::Info);
  line.Show(downloading);
  log.Warn("base package not used, installing file by file");
  const std::string drawn = ProgressLine::Format(downloading, 0, true);
  const std::string bytes = screen.Bytes();
  const size_t record = bytes.find("time=");
  ASSERT_NE(record, std::string::npos) << bytes;
  EXPECT_EQ(bytes.substr(0, record), clear + drawn + clear) << "the record must start a clean line";
  EXPECT_TRUE(bytes.ends_with("msg=\"base package not used, installing file by file\"\n" + drawn))
      << bytes;
}

TEST(ProgressLine, AfterFinishRecordsArePlainAndNothingIsRedrawn) {
  Screen screen;
  ProgressLine line(screen.File(), {.Interactive = true});
  line.Show(downloading);
  line.Finish();
  line.Print(screen.File(), "update finished\n");
  EXPECT_EQ(screen.Bytes(),
            clear + ProgressLine::Format(downloading, 0, true) + clear + "update finished\n");
}

TEST(ProgressLine, AwayFromATerminalEachPhaseEndsWithAPlainLine) {
  Screen screen;
  ProgressLine line(screen.File(), {.Interactive = false});
  const ProgressSnapshot verifying{.Phase = "verifying", .FilesDone = 4, .FilesTotal = 4};
  line.Show({.Phase = "downloading", .FilesTotal = 4, .BytesTotal = 2048});
  line.Show(downloading);
  line.Print(screen.File(), "a record\n");
  line.Show(verifying);
  line.Finish();
  EXPECT_EQ(screen.Bytes(), "a record\n" + ProgressLine::Format(downloading, 0, false) + "\n" +
                                ProgressLine::Format(verifying, 0, false) + "\n");
}

TEST(ProgressLine, ALineNeverWrapsOnANarrowTerminal) {
  Screen screen;
  ProgressLine line(screen.File(), {.Interactive = true, .Columns = 20});
  line.Show(downloading);
  EXPECT_EQ(screen.Bytes(), clear + ProgressLine::Format(downloading, 0, true).substr(0, 19));
}

TEST(ProgressLine, FormatTable) {
  struct Case {
    ProgressSnapshot snapshot;
    double speed;
    bool bar;
    std::string want;
  };
  const Case cases[] = {
      {{.Phase = "checking"}, 0, true, "checking"},
      {downloading, 0, false, "downloading   25.0%  1/4 files  512 B / 2.0 KiB"},
      {downloading, 0, true,
       "downloading  [######------------------]   25.0%  1/4 files  512 B / 2.0 KiB"},
      {downloading, 512, false,
       "downloading   25.0%  1/4 files  512 B / 2.0 KiB  512 B/s  3s left"},
      {{.Phase = "hashing", .FilesDone = 3, .FilesTotal = 3},
       0,
       true,
       "hashing  [########################]  100.0%  3/3 files"},
      {{.Phase = "packing", .BytesDone = int64_t{3} << 30, .BytesTotal = int64_t{6} << 30},
       int64_t{1} << 30,
       false,
       "packing   50.0%  3.0 GiB / 6.0 GiB  1.0 GiB/s  3s left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressLine::Format(c.snapshot, c.speed, c.bar), c.want);
  }
}

}  // namespace
}  // namespace talmora::tools
