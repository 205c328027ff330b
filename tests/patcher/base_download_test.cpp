/*
 * Tests the base package download. A one-byte probe ("bytes=0-0") checks whether the server
 * honours ranges and what total size it reports. The package is then fetched in segments into
 * tmp/base.zip, with a JSON progress record of per-segment byte counts that lets a later run
 * resume. The fixture serves a random 1000-byte package from a local HTTP test server and shrinks
 * backoff, stall and save intervals so that retries and record saves happen within milliseconds.
 * server.Queue scripts the answers in order, the probe's first, so each test controls exactly what
 * the download sees.
 */
#include "patcher/internal/base_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "patcher/paths.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using namespace std::chrono_literals;

// Object key the package is served under; request counts and Range headers are read back per key.
const std::string key = "base/base-1.zip";

// Worked numbers: 1001 bytes in 8 segments gives a segment length of 126, so segment 7 starts at
// 7*126 = 882 and holds only 119 bytes. A 5-byte package yields just 5 segments of 1.
TEST(SegBounds, CutsThePackageIntoEqualSegmentsButTheLast) {
  struct Case {
    int64_t size;
    int want;  // segments
    int64_t segLen, lastLen;
  };
  for (const Case& c : {Case{5, 5, 1, 1}, Case{1000, 8, 125, 125}, Case{1001, 8, 126, 119}}) {
    Updater u;
    const int n = segmentCount(u, c.size);
    EXPECT_EQ(n, c.want) << c.size;
    // Ceiling division, e.g. (1001 + 8 - 1) / 8 = 126, so n segments always cover the whole size.
    const int64_t segLen = (c.size + n - 1) / n;
    EXPECT_EQ(segLen, c.segLen) << c.size;
    // segBounds gives a half-open [first, end) range; the last segment's end must land exactly on
    // the size, not at n * segLen.
    auto [first, end] = segBounds(c.size, segLen, n - 1);
    EXPECT_EQ(end - first, c.lastLen) << c.size;
    EXPECT_EQ(end, c.size);
  }
}

// Seeded generator, so every run serves the same bytes and therefore the same SHA-256.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class BaseDownloadTest : public ::testing::Test {
 protected:
  // The tmp folder must exist before tests plant a record or partial file in it with writeRecord.
  void SetUp() override {
    u.GameDir = (dir.Path() / "game").string();
    u.BaseURL = server.URL();
    u.Backoff = 1ms;
    u.Timing.stallTimeout = 200ms;
    u.Timing.saveEvery = 10ms;
    fs::create_directories(tmpDir(u));
    // Default package: 1000 bytes, which the default segment count splits into 8 segments of 125.
    use(randomBytes(1000, 7));
  }
  // Publishes new bytes and rebuilds the manifest entry from their real size and digest, so the
  // download checks against matching values.
  void use(std::string bytes) {
    package = std::move(bytes);
    server.Put(key, package);
    base = {1, 1, key, static_cast<int64_t>(package.size()), testing::Sha256Hex(package)};
  }
  // Each BytesDone is appended under the mutex, because the canceller thread in one test reads the
  // list while the download is still writing to it.
  core::Status download(const core::Context& ctx = core::Context::Background()) {
    return downloadBase(u, ctx, base, [this](const Progress& p) {
      std::lock_guard lock(mu);
      reports.push_back(p.BytesDone);
    });
  }
  std::string onDisk() const { return dir.Read("game/.talmora/tmp/base.zip"); }
  // Range header of every request the server received for the key, in arrival order; an empty
  // string marks a request without one.
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.Received(key)) out.push_back(r.Header("Range").value_or(""));
    return out;
  }
  // Simulates an interrupted earlier run: a progress record plus a zero-filled partial file of the
  // given length.
  void writeRecord(const std::string& json, int64_t fileSize) {
    dir.Write("game/.talmora/tmp/base.zip.progress", json);
    std::ofstream(baseZipPath(u)).close();
    fs::resize_file(baseZipPath(u), static_cast<uintmax_t>(fileSize));
  }

  testing::TempDir dir;
  testing::HttpTestServer server;
  Updater u;
  std::string package;
  manifest::Base base;
  std::mutex mu;
  std::vector<int64_t> reports;
};

// For 1000 bytes: one probe plus 8 segment requests. Once the file is complete, the progress
// record is deleted.
TEST_F(BaseDownloadTest, SegmentsFillTheFileAndTheRecordIsRemoved) {
  ASSERT_TRUE(download());
  EXPECT_EQ(onDisk(), package);
  EXPECT_FALSE(fs::exists(baseProgressPath(u)));
  EXPECT_EQ(server.Requests(key), 1 + 8);
  EXPECT_EQ(ranges().front(), "bytes=0-0");
  EXPECT_EQ(reports.back(), 1000);
}

// A 1 MiB package makes the preallocation visible: the probe succeeds, and every later request
// gets a 404 (-1 keeps that answer for the rest).
TEST_F(BaseDownloadTest, TheWholePackageTakesItsSpaceBeforeAnyByteArrives) {
  use(randomBytes(1 << 20, 9));
  server.Queue(key, Answer{});                 // the probe
  server.Queue(key, Answer::Status(404), -1);  // then the download breaks off at once
  ASSERT_FALSE(download());
  struct stat st {};
  ASSERT_EQ(::stat(baseZipPath(u).c_str(), &st), 0);
  // The file already has its full length although no segment byte arrived.
  EXPECT_EQ(st.st_size, 1 << 20);
  // Blocks really held, not a hole: the disk check counts this file as downloaded space.
  EXPECT_GE(static_cast<int64_t>(st.st_blocks) * 512, int64_t{1} << 20);
}

// The probe reply carries the server's total size, here 1001, which must equal the manifest size.
TEST_F(BaseDownloadTest, ProbeMustAgreeOnTheSize) {
  use(randomBytes(1001, 8));
  ASSERT_TRUE(download());  // bytes 0-0/1001 selects segments
  EXPECT_EQ(server.Requests(key), 1 + 8);

  // The mismatch is found from the probe alone: 9 requests from the first run plus 1 probe, with
  // no retry.
  base.Size = 1000;  // the server says 1001
  auto got = download();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "update server unreachable: package size on the server differs from base.json");
  EXPECT_EQ(server.Requests(key), 9 + 1) << "not tried again";
}

// Stream mode: the probe ignores Range, so the body is fetched whole. The first try is cut at 500
// bytes, so the second try starts again from byte 0 and lowers the reported total.
TEST_F(BaseDownloadTest, StreamModeStartsOverAndTakesBackWhatItReported) {
  server.Queue(key, Answer::IgnoreRange());                   // the probe: no ranges
  server.Queue(key, {.cutAfter = 500, .ignoreRange = true});  // first try breaks
  server.Queue(key, Answer::IgnoreRange(), -1);
  ASSERT_TRUE(download());
  EXPECT_EQ(onDisk(), package);
  // Probe, broken try and full try.
  EXPECT_EQ(server.Requests(key), 3);
  // The bytes went up, back to zero for the second try, then to the end.
  auto peak = std::find_if(reports.begin(), reports.end(), [](int64_t b) { return b >= 500; });
  ASSERT_NE(peak, reports.end());
  EXPECT_NE(std::find(peak, reports.end(), 0), reports.end());
  EXPECT_EQ(reports.back(), 1000);
}

// A record with the right digest, size and 8 counts is trusted. Segment 0 covers bytes 0-124 and
// already holds 100, so only bytes=100-124 is requested.
TEST_F(BaseDownloadTest, TrustedRecordResumesEachSegmentWhereItStopped) {
  writeRecord(R"({"sha256":")" + base.SHA256 + R"(","size":1000,"segs":[100,0,0,0,0,0,0,0]})",
              1000);
  ASSERT_TRUE(download());
  // The first 100 bytes stay the zeros writeRecord left; they are taken on trust, so only the rest
  // is compared.
  EXPECT_EQ(onDisk().substr(100), package.substr(100));
  auto asked = ranges();
  EXPECT_NE(std::find(asked.begin(), asked.end(), "bytes=100-124"), asked.end());
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "bytes=0-124"), asked.end());
  ASSERT_GE(reports.size(), 2u);
  // The resumed 100 bytes are reported before any new byte arrives.
  EXPECT_EQ(reports[0], 0);
  EXPECT_EQ(reports[1], 100);
}

// Any mismatch in the record discards it entirely: segment 0 is then fetched from its start
// (bytes=0-124). "count too large" is 126, one past the 125-byte segment.
TEST_F(BaseDownloadTest, UntrustedRecordsAreIgnoredWhole) {
  const std::string good = base.SHA256;
  const std::string other(64, 'a');
  struct Case {
    std::string label, record;
    int64_t fileSize;
  };
  const Case cases[] = {
      {"other digest", R"({"sha256":")" + other + R"(","size":1000,"segs":[100,0,0,0,0,0,0,0]})",
       1000},
      {"other size", R"({"sha256":")" + good + R"(","size":999,"segs":[100,0,0,0,0,0,0,0]})", 1000},
      {"other count", R"({"sha256":")" + good + R"(","size":1000,"segs":[100,0,0,0]})", 1000},
      {"count too large", R"({"sha256":")" + good + R"(","size":1000,"segs":[126,0,0,0,0,0,0,0]})",
       1000},
      {"negative count", R"({"sha256":")" + good + R"(","size":1000,"segs":[100,-1,0,0,0,0,0,0]})",
       1000},
      {"file of another length",
       R"({"sha256":")" + good + R"(","size":1000,"segs":[100,0,0,0,0,0,0,0]})", 999},
      {"not JSON", "segs", 1000},
      // Numbers no count can be: read as integers they would be undefined or cut down.
      {"fractional count",
       R"({"sha256":")" + good + R"(","size":1000,"segs":[100.5,0,0,0,0,0,0,0]})", 1000},
      {"count past any integer",
       R"({"sha256":")" + good + R"(","size":1000,"segs":[1e300,0,0,0,0,0,0,0]})", 1000},
      {"size past any integer",
       R"({"sha256":")" + good + R"(","size":1e300,"segs":[100,0,0,0,0,0,0,0]})", 1000},
      {"fractional size",
       R"({"sha256":")" + good + R"(","size":1000.5,"segs":[100,0,0,0,0,0,0,0]})", 1000},
      {"count past the signed range",
       R"({"sha256":")" + good + R"(","size":1000,"segs":[18446744073709551615,0,0,0,0,0,0,0]})",
       1000},
  };
  for (const Case& c : cases) {
    // Requests from earlier cases are skipped by starting the search at this offset.
    const size_t before = server.Received(key).size();
    writeRecord(c.record, c.fileSize);
    ASSERT_TRUE(download()) << c.label;
    EXPECT_EQ(onDisk(), package) << c.label;
    auto asked = ranges();
    EXPECT_NE(std::find(asked.begin() + static_cast<long>(before), asked.end(), "bytes=0-124"),
              asked.end())
        << c.label;
  }
}

// With one segment, each cut try still advances 100 bytes, so retries go on: six cut tries and
// then a full answer make 7 segment requests after the probe.
TEST_F(BaseDownloadTest, ASegmentKeepsTryingWhileItMovesAndStopsAfterThreeIdleTries) {
  u.BaseSegments = 1;
  server.Queue(key, Answer{});                  // the probe
  server.Queue(key, Answer::CutAfter(100), 6);  // each try writes 100 bytes
  ASSERT_TRUE(download());
  EXPECT_EQ(onDisk(), package);
  EXPECT_EQ(server.Requests(key), 1 + 7);

  // The earlier success removed the record; removing the file as well makes this run start clean.
  fs::remove(baseZipPath(u));
  const int before = server.Requests(key);
  server.Queue(key, Answer{});
  // Three tries that deliver 0 bytes each make no progress, so the segment gives up after the
  // third.
  server.Queue(key, Answer::CutAfter(0), 3);
  auto got = download();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "update server unreachable: package segment 0 ended early");
  EXPECT_EQ(server.Requests(key) - before, 1 + 3);
}

// The record says 100 of 1000 bytes are done, so the segment asks for bytes=100-999. A reply
// starting at 0, or one ignoring Range, cannot hold those bytes, so the run fails after the probe
// and one request.
TEST_F(BaseDownloadTest, AnswersThatCannotBeRightAreNotRetried) {
  u.BaseSegments = 1;
  struct Case {
    Answer answer;
    std::string want;
  };
  const Case cases[] = {
      {Answer::RangeFrom(0),
       R"(update server unreachable: unexpected Content-Range "bytes 0-999/1000")"},
      {Answer::IgnoreRange(),
       "update server unreachable: server ignored a Range request for the package"},
  };
  for (const Case& c : cases) {
    writeRecord(R"({"sha256":")" + base.SHA256 + R"(","size":1000,"segs":[100]})", 1000);
    const int before = server.Requests(key);
    server.Queue(key, Answer{});
    server.Queue(key, c.answer);
    auto got = download();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_EQ(server.Requests(key) - before, 2);
  }
}

// All 8 segments stall after 50 bytes. The stall timeout is raised so that it never fires first,
// and cancellation happens once 8 * 50 = 400 bytes are reported.
TEST_F(BaseDownloadTest, CancellationSavesTheCountsAndTheNextRunResumes) {
  server.Queue(key, Answer{});
  server.Queue(key, Answer::Stall(50, 10s), 8);  // every segment stops after 50 bytes
  u.Timing.stallTimeout = 30s;                   // ... and waits there until cancelled
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // cancel is copied into c; everything else, including mu and reports, is captured by reference.
  std::jthread canceller([&, c = cancel] {
    while (true) {
      {
        std::lock_guard lock(mu);
        if (!reports.empty() && reports.back() >= 8 * 50) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    c();
  });
  auto got = download(ctx);
  // Joined before the asserts so that the cancel call has certainly returned.
  canceller.join();
  ASSERT_FALSE(got);
  // A cancelled transfer is a transport failure here; the run turns it into the context's
  // own error.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(core::Is(got.error(), ErrUnreachable)) << got.error().Message();
  const std::string record = dir.Read("game/.talmora/tmp/base.zip.progress");
  // The counts reached at cancellation are saved, 50 per segment.
  EXPECT_NE(record.find(R"("segs":[50,50,50,50,50,50,50,50])"), std::string::npos) << record;

  const size_t before = server.Received(key).size();
  ASSERT_TRUE(download());
  EXPECT_EQ(onDisk(), package);
  auto asked = ranges();
  // The next run resumes segment 0 at byte 50 instead of 0.
  EXPECT_NE(std::find(asked.begin() + static_cast<long>(before), asked.end(), "bytes=50-124"),
            asked.end());
}

}  // namespace
}  // namespace talmora::patcher
