/*
 * Tests the base install flow built on the download and extraction steps: checkDiskSpace,
 * installBase (fetch base.json, download, verify, unpack, then remove the package and its record),
 * fetchBase and needsBase. EngineFixture supplies the Updater, test server, temp folder, log
 * capture and PublishBase, which serves a zip of the given tree and returns its key; this fixture
 * only adds tmp creation and a probe count. The cases cover disk-space arithmetic, learning hashes
 * of installed files, one retry after a corrupt download, keeping a finished package across a
 * cancelled check or unpack, and which base.json failures are retried.
 */
#include "patcher/internal/base_install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine_fixture.h"
#include "patcher/hashing.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/paths.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t GiB = uint64_t{1} << 30;

class BaseInstallTest : public ::testing::Test, public EngineFixture {
 protected:
  void SetUp() override { fs::create_directories(tmpDir(u)); }
  // Every download attempt begins with one "bytes=0-0" probe, so this counts attempts.
  int probes(const std::string& zipKey) {
    int n = 0;
    for (const auto& r : server.Received(zipKey)) n += r.Header("Range") == "bytes=0-0";
    return n;
  }
};

// For a 10 GiB package the need is 22 GiB minus bytes already downloaded: 22 - 10 = 12 GiB with
// the whole package present. A file longer than the package earns no credit. Sizes print as
// one-decimal multiples of 2^30, so 12 GiB - GiB/2 reads "11.5 GB".
TEST_F(BaseInstallTest, DiskNeedCountsWhatIsAlreadyDownloaded) {
  const manifest::Base base{1, 1, "base/base-1.zip", static_cast<int64_t>(10 * GiB),
                            std::string(64, 'a')};
  struct Case {
    std::string label;
    int64_t onDisk;  // -1: no file
    uint64_t free;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"nothing on disk, 22 GiB free", -1, 22 * GiB, ""},
      {"nothing on disk, one byte short", -1, 22 * GiB - 1,
       "not enough free disk space: the game needs 22.0 GB free on this drive, only 22.0 GB "
       "available"},
      {"the whole package on disk", static_cast<int64_t>(10 * GiB), 12 * GiB, ""},
      {"the whole package on disk, short", static_cast<int64_t>(10 * GiB), 12 * GiB - GiB / 2,
       "not enough free disk space: the game needs 12.0 GB free on this drive, only 11.5 GB "
       "available"},
      {"a larger file counts for nothing", static_cast<int64_t>(11 * GiB), 12 * GiB,
       "not enough free disk space: the game needs 22.0 GB free on this drive, only 12.0 GB "
       "available"},
  };
  for (const Case& c : cases) {
    fs::remove(baseZipPath(u));
    if (c.onDisk >= 0) {
      std::ofstream(baseZipPath(u)).close();
      // A sparse file is enough here, so the credit goes by the file's length.
      fs::resize_file(baseZipPath(u), static_cast<uintmax_t>(c.onDisk));  // sparse
    }
    // The hook asserts that free space is queried for the game folder; it captures the case by
    // reference.
    u.FreeSpace = [&](const std::string& folder) -> core::Expected<uint64_t> {
      EXPECT_EQ(folder, u.GameDir);
      return c.free;
    };
    auto got = checkDiskSpace(u, base);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      EXPECT_EQ(got.error().Message(), c.want) << c.label;
      EXPECT_TRUE(core::Is(got.error(), ErrDiskSpace));
    }
  }
  fs::remove(baseZipPath(u));
  // When free space cannot be queried, the check passes and only logs a warning.
  u.FreeSpace = [](const std::string&) -> core::Expected<uint64_t> {
    return core::Fail(core::Error::New("no such drive"));
  };
  EXPECT_TRUE(checkDiskSpace(u, base));
  EXPECT_NE(
      Log().find(
          R"(level=WARN msg="cannot query free disk space, skipping the check" err="no such drive")"),
      std::string::npos);
}

TEST_F(BaseInstallTest, InstallsAndRemovesThePackage) {
  const Tree files = {{"Talmora.exe", "client"}, {"data/a.pak", "aaaa"}};
  const std::string zipKey = PublishBase(3, files);
  ASSERT_TRUE(installBase(u, core::Context::Background(), {}));
  EXPECT_EQ(dir.Read("game/Talmora.exe"), "client");
  EXPECT_EQ(dir.Read("game/data/a.pak"), "aaaa");
  EXPECT_FALSE(fs::exists(baseZipPath(u)));
  EXPECT_FALSE(fs::exists(baseProgressPath(u)));
  EXPECT_EQ(Count(R"(msg="base package installed" build=3 bytes=)"), 1);
}

// With no custom Hash, installBase records size, mtime and SHA-256 for every installed file, the
// empty one included, matching a later Stat and hash of the file.
TEST_F(BaseInstallTest, LearnsWhatHashingTheInstalledFilesGives) {
  const Tree files = {{"Talmora.exe", "client"}, {"data/a.pak", std::string(600'000, 'a')},
                      {"data/empty", ""}};
  PublishBase(3, files);
  u.Hash = nullptr;
  hashCache learned;
  ASSERT_TRUE(installBase(u, core::Context::Background(), {}, &learned));
  const cacheEntries got = learned.snapshot();
  ASSERT_EQ(got.size(), files.size());
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    auto status = platform::Stat(localPath(u, path));
    auto hash = sha256File(localPath(u, path));
    ASSERT_TRUE(status && hash);
    EXPECT_EQ(got.at(path), (cacheEntry{status->Size, status->MTime, *hash}));
  }
}

TEST_F(BaseInstallTest, LearnsNothingWithAHashOfItsOwn) {
  PublishBase(3, {{"Talmora.exe", "client"}});
  // A custom Hash makes the learned entries useless, so none are kept.
  u.Hash = [](const std::string&) -> core::Expected<std::string> { return std::string(64, 'f'); };
  hashCache learned;
  ASSERT_TRUE(installBase(u, core::Context::Background(), {}, &learned));
  EXPECT_TRUE(learned.snapshot().empty());
}

TEST_F(BaseInstallTest, TwoCorruptDownloadsGiveUp) {
  // The published digest does not match the zip, so verification fails after the first download
  // and again after one fresh download, then the install gives up with nothing unpacked.
  const std::string zipKey = PublishBase(1, {{"Talmora.exe", "client"}}, std::string(64, 'b'));
  auto got = installBase(u, core::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrCorrupt));
  EXPECT_EQ(probes(zipKey), 2) << "one fresh download, no more";
  EXPECT_EQ(Count("base package failed verification, downloading it again"), 1);
  EXPECT_FALSE(fs::exists(baseZipPath(u)));
  EXPECT_FALSE(fs::exists(u.GameDir + "/Talmora.exe"));
}

TEST_F(BaseInstallTest, FailedExtractionStillRemovesThePackage) {
  // The bytes hash correctly but are not a zip; extraction fails, and the package and its record
  // are still deleted.
  PublishBaseBytes(1, "not a zip archive, but its digest is right");
  auto got = installBase(u, core::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrCorrupt));
  EXPECT_FALSE(fs::exists(baseZipPath(u)));
  EXPECT_FALSE(fs::exists(baseProgressPath(u)));
}

// Once downloaded and kept, the package survives a cancel during its digest check (the rangeless
// one-stream case, stopped when BytesDone reaches the total) or at the first unpack report. The
// next run installs from it without any new request.
TEST_F(BaseInstallTest, AFinishedPackageOutlivesAStopDuringItsCheckOrUnpacking) {
  struct Case {
    std::string label;
    bool rangeless;                            // the server fetches it as one stream
    std::function<bool(const Progress&)> now;  // when to stop the run
  };
  const Case cases[] = {
      {"stopped while the digest is checked", true,
       [](const Progress& p) {
         return p.Phase == "package-download" && p.BytesTotal > 0 && p.BytesDone == p.BytesTotal;
       }},
      {"stopped while unpacking", false,
       [](const Progress& p) { return p.Phase == "package-install"; }},
  };
  const Tree files = {{"Talmora.exe", "client"}, {"data/a.pak", std::string(100000, 'a')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(u.GameDir);
    fs::create_directories(tmpDir(u));
    const std::string zipKey = PublishBase(3, files);
    if (c.rangeless) server.Queue(zipKey, testing::Answer::IgnoreRange(), -1);
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    auto got = installBase(u, ctx, [&, cancel = cancel](const Progress& p) {
      if (c.now(p)) cancel();
    });
    ASSERT_FALSE(got);
    // The error is exactly the cancellation error, not a wrapped transport failure.
    EXPECT_EQ(got.error(), core::ErrCanceled) << got.error().Message();
    EXPECT_TRUE(fs::exists(baseZipPath(u)));
    EXPECT_FALSE(fs::exists(u.GameDir + "/Talmora.exe"));

    const int fetched = server.Requests(zipKey);
    ASSERT_TRUE(installBase(u, core::Context::Background(), {}));
    EXPECT_EQ(server.Requests(zipKey), fetched) << "the kept package is not fetched again";
    EXPECT_EQ(dir.Read("game/data/a.pak"), files.at("data/a.pak"));
    EXPECT_EQ(dir.Read("game/Talmora.exe"), "client");
    EXPECT_FALSE(fs::exists(baseZipPath(u)));
    EXPECT_FALSE(fs::exists(baseCompletePath(u)));
  }
}

// The first run is stopped at unpacking, so base.zip is kept. A changed byte with the size and
// mtime restored still passes as whole until the digest is checked, which then fails and triggers
// a new download.
TEST_F(BaseInstallTest, AKeptPackageWithWrongBytesIsFetchedAgain) {
  const std::string zipKey = PublishBase(3, {{"Talmora.exe", "client"}});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ASSERT_FALSE(installBase(u, ctx, [&, cancel = cancel](const Progress& p) {
    if (p.Phase == "package-install") cancel();
  }));
  // The disk garbles a byte; size and last-write time stay, so the package is still trusted
  // to be whole until its digest is checked.
  const auto written = fs::last_write_time(baseZipPath(u));
  std::string bytes = dir.Read("game/.talmora/tmp/base.zip");
  // XOR with 0x55 changes the byte whatever its value.
  bytes[bytes.size() / 2] ^= 0x55;
  dir.Write("game/.talmora/tmp/base.zip", bytes);
  fs::last_write_time(baseZipPath(u), written);
  const int fetched = server.Requests(zipKey);
  ASSERT_TRUE(installBase(u, core::Context::Background(), {}));
  EXPECT_EQ(Count("base package failed verification, downloading it again"), 1);
  EXPECT_GT(server.Requests(zipKey), fetched);
  EXPECT_EQ(dir.Read("game/Talmora.exe"), "client");
}

TEST_F(BaseInstallTest, FetchBaseTriesAgainOnlyWhenItMayHelp) {
  struct Case {
    std::string label;
    testing::Answer answer;
    int times;
    int wantRequests;
    core::Error wantClass;
  };
  // A 404 is final after one request, while three 503s use up three attempts.
  const Case cases[] = {
      {"404 is final", testing::Answer::Status(404), 1, 1, ErrUnreachable},
      {"503 three times", testing::Answer::Status(503), 3, 3, ErrUnreachable},
  };
  PublishBase(1, {{"Talmora.exe", "c"}});
  for (const Case& c : cases) {
    const int before = server.Requests("base.json");
    server.Queue("base.json", c.answer, c.times);
    auto got = fetchBase(u, core::Context::Background());
    ASSERT_FALSE(got) << c.label;
    EXPECT_TRUE(core::Is(got.error(), c.wantClass)) << c.label;
    EXPECT_EQ(server.Requests("base.json") - before, c.wantRequests) << c.label;
  }
  // A bad signature: the pair is fetched three times, then the document is refused.
  server.Put("base.json.sig", std::string(64, 'x'));
  const int before = server.Requests("base.json");
  auto got = fetchBase(u, core::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "invalid update manifest: base: manifest: signature does not match");
  EXPECT_EQ(server.Requests("base.json") - before, 3);
}

// Other game files do not matter; only the absence of Talmora.exe calls for the package, and even
// an empty client file counts as present.
TEST(NeedsBase, OnlyAMissingClientNeedsThePackage) {
  testing::TempDir dir;
  Updater u;
  u.GameDir = dir.Path().string();
  dir.Write("data/a.pak", "a");
  EXPECT_TRUE(needsBase(u));
  dir.Write("Talmora.exe", "");
  EXPECT_FALSE(needsBase(u));
}

}  // namespace
}  // namespace talmora::patcher
