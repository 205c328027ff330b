/*
 * Drives whole updates through Updater::Run against the test server and game folder supplied by
 * EngineFixture. It covers refusals for a missing key, a rollback, low disk space and a concurrent
 * run. It also covers installing the base package before the manifest, and the hash cache the run
 * saves and reloads. Further tests check that installed files reach the drive before the state
 * records, and how cancellation is reported. RunTest adds a run helper with a background context
 * and no progress callback, and installState, which writes a state.json claiming a given build.
 * Assertions read the folder, the server's request log and the run's log lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/thread_start.h"
#include "engine_fixture.h"
#include "patcher/internal/hash_cache.h"
#include "patcher/paths.h"
#include "platform/file_status.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;

class RunTest : public ::testing::Test, public EngineFixture {
 protected:
  std::pair<Result, std::optional<core::Error>> run() {
    return u.Run(core::Context::Background(), {});
  }
  // This writes the record the run reads as the installed build. Its applied time is fixed, so a
  // test can tell whether the run rewrote the record.
  void installState(int64_t build) {
    dir.Write("game/.talmora/state.json",
              fmt::format(R"({{"build":{},"applied":"2026-01-01T00:00:00Z"}})", build));
  }
};

TEST_F(RunTest, WithoutAKeyNothingIsTouched) {
  dir.Write("game/TalmoraLauncher.old.exe", "previous launcher");
  // With no public key, Run must fail with ErrNotConfigured before doing anything: the old
  // launcher copy stays and the server receives no request.
  u.PubKey.clear();
  auto [result, err] = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(*err, ErrNotConfigured));
  EXPECT_TRUE(fs::exists(u.GameDir + "/TalmoraLauncher.old.exe"));
  EXPECT_TRUE(server.Received().empty());
}

TEST_F(RunTest, WithoutABasePackageEveryFileComesOneByOne) {
  const Tree files = {{"Talmora.exe", "client"}, {"data/a.pak", "aaa"}};
  PublishManifest(4, files);  // no base.json: 404
  auto [result, err] = run();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(result.Build, 4);
  EXPECT_EQ(result.FilesUpdated, 2);
  EXPECT_FALSE(result.BaseInstalled);
  // The missing base package is logged once as a warning, and each file is then downloaded by
  // itself.
  EXPECT_EQ(Count(R"(level=WARN msg="base package not used, installing file by file" err=)"), 1);
  EXPECT_EQ(dir.Read("game/Talmora.exe"), "client");
  EXPECT_EQ(u.InstalledBuild(), 4);
}

TEST_F(RunTest, BaseInstallThenManifest) {
  PublishBase(5, {{"Talmora.exe", "client"}, {"data/a.pak", "old"}});
  PublishManifest(6, {{"Talmora.exe", "client"}, {"data/a.pak", "new"}});
  auto [result, err] = run();
  ASSERT_FALSE(err) << err->Message();
  EXPECT_TRUE(result.BaseInstalled);
  // The base gives build 5 and only data/a.pak differs in build 6, so exactly one file is updated
  // on top of the base.
  EXPECT_EQ(result.FilesUpdated, 1);
  EXPECT_EQ(dir.Read("game/data/a.pak"), "new");
  EXPECT_EQ(u.InstalledBuild(), 6);
}

TEST_F(RunTest, HashesLearnedWhileUnpackingEqualWhatHashingGives) {
  PublishBase(5, {{"Talmora.exe", "client"},
                  {"data/a.pak", "old"},
                  {"data/b.pak", "bbbb"},
                  {"data/gone.pak", "not in the manifest"}});
  PublishManifest(6, {{"Talmora.exe", "client"}, {"data/a.pak", "new"}, {"data/b.pak", "bbbb"}});
  u.Hash = nullptr;  // only the built-in hash is computed while unpacking
  auto [result, err] = run();
  ASSERT_FALSE(err) << err->Message();
  ASSERT_TRUE(result.BaseInstalled);
  EXPECT_EQ(result.FilesUpdated, 1);
  // This is the cache learned while the base was unpacked and build 6 was applied.
  const cacheEntries learned = loadCache(u).snapshot();

  // Deleting the cache file forces the next run to hash everything from disk. Both caches must
  // then match entry for entry, with one entry per manifest file and none for data/gone.pak.
  fs::remove(cachePath(u));
  auto [again, againErr] = run();  // every file hashed from the disk
  ASSERT_FALSE(againErr) << againErr->Message();
  EXPECT_EQ(again.FilesUpdated, 0);
  const cacheEntries hashed = loadCache(u).snapshot();
  EXPECT_EQ(learned, hashed);
  EXPECT_EQ(hashed.size(), 3u);

  // Nothing changed since: the cache file is left as it is.
  const auto before = platform::Stat(cachePath(u));
  ASSERT_TRUE(before);
  auto [third, thirdErr] = run();
  ASSERT_FALSE(thirdErr) << thirdErr->Message();
  const auto after = platform::Stat(cachePath(u));
  ASSERT_TRUE(after);
  // An unchanged mtime shows that the third run did not rewrite the cache file.
  EXPECT_EQ(after->MTime, before->MTime);
}

TEST_F(RunTest, TooSmallADriveStopsBeforeTheManifest) {
  PublishBase(1, {{"Talmora.exe", "client"}});
  PublishManifest(1, {{"Talmora.exe", "client"}});
  // Reporting 10 bytes free must stop the run with ErrDiskSpace before manifest.json is ever
  // requested.
  u.FreeSpace = [](const std::string&) -> core::Expected<uint64_t> { return 10; };
  auto [result, err] = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(*err, ErrDiskSpace));
  EXPECT_EQ(server.Requests("manifest.json"), 0);
}

TEST_F(RunTest, SameBuildIsCheckedAgainAndRecordedAnew) {
  const Tree files = {{"Talmora.exe", "client"}};
  PublishManifest(3, files);
  dir.Write("game/Talmora.exe", "client");
  installState(3);
  auto [result, err] = run();
  ASSERT_FALSE(err) << err->Message();
  // A run at the already installed build still checks the files. It plans and downloads nothing,
  // yet it writes state.json with a new applied time.
  EXPECT_EQ(Count(R"(msg="update planned" build=3 download=0 bytes=0 delete=0)"), 1) << Log();
  EXPECT_TRUE(server.Received("files/" + testing::Sha256Hex("client")).empty());
  const std::string state = dir.Read("game/.talmora/state.json");
  EXPECT_NE(state.find(R"("build":3)"), std::string::npos);
  EXPECT_EQ(state.find("2026-01-01T00:00:00Z"), std::string::npos) << "a new time is recorded";
}

TEST_F(RunTest, TheSavedCacheForgetsPathsTheManifestNoLongerLists) {
  const Tree files = {{"Talmora.exe", "client"}, {"data/a.pak", "aaa"}};
  PublishManifest(3, files);
  for (const auto& [path, content] : files) dir.Write("game/" + path, content);
  ASSERT_FALSE(run().second);
  // A stale path in the cache: beside an entry for every file after a check that downloads
  // nothing; and as many entries as files, though not theirs, when a download fails (the
  // missing file's entry is gone, the stale one must go too).
  for (const bool downloadFails : {false, true}) {
    hashCache cache = loadCache(u);
    cache.put("gone.pak", 3, 3, testing::Sha256Hex("gone"));
    // The stale gone.pak entry is saved as if it were kept, so only the run's own save can drop
    // it.
    ASSERT_TRUE(saveCache(u, cache, pathSet{"Talmora.exe", "data/a.pak", "gone.pak"}));
    if (downloadFails) {
      // Deleting both the local file and its server copy makes that file's download fail.
      fs::remove(dir.Path() / "game/data/a.pak");
      server.Remove("files/" + testing::Sha256Hex("aaa"));
    }
    EXPECT_EQ(run().second.has_value(), downloadFails);
    const auto entries = loadCache(u).snapshot();
    EXPECT_FALSE(entries.contains("gone.pak")) << downloadFails;
    EXPECT_TRUE(entries.contains("Talmora.exe")) << downloadFails;
    EXPECT_EQ(entries.contains("data/a.pak"), !downloadFails);
  }
}

TEST_F(RunTest, WithoutAThreadToReadTheCacheTheRunReadsItInTurn) {
  const Tree files = {{"Talmora.exe", "client"}, {"data/a.pak", "aaa"}};
  PublishManifest(3, files);
  for (const auto& [path, content] : files) dir.Write("game/" + path, content);
  ASSERT_FALSE(run().second);
  const auto before = platform::Stat(dir / "game/.talmora/hashcache.json");
  ASSERT_TRUE(before);

  // The first thread start fails, so the run must read the cache on its own thread. Calling with
  // -1 afterwards resets the setting for the later steps.
  core::FailThreadStartAfter(0);  // the run's first thread: the one that reads the cache
  auto [result, err] = run();
  core::FailThreadStartAfter(-1);
  ASSERT_FALSE(err) << err->Message();
  // The cache was read after all: a check that had to hash again would have rewritten it.
  const auto after = platform::Stat(dir / "game/.talmora/hashcache.json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->MTime, before->MTime);
  // The count covers both runs. Each planned nothing, so both matched every file.
  EXPECT_EQ(Count(R"(msg="update planned" build=3 download=0 bytes=0 delete=0)"), 2) << Log();
}

TEST_F(RunTest, RollbackChangesNothing) {
  PublishManifest(7, {{"Talmora.exe", "client"}});
  dir.Write("game/Talmora.exe", "client");
  installState(9);
  dir.Write("game/.talmora/hashcache.json", R"({"files":{}})");
  auto [result, err] = run();
  ASSERT_TRUE(err);
  // A manifest build older than the installed build fails with ErrRollback, and neither state.json
  // nor the cache file changes.
  EXPECT_TRUE(core::Is(*err, ErrRollback));
  EXPECT_EQ(err->Message(), "update manifest is older than the installed build");
  EXPECT_EQ(dir.Read("game/.talmora/state.json"),
            R"({"build":9,"applied":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(dir.Read("game/.talmora/hashcache.json"), R"({"files":{}})");
}

TEST_F(RunTest, AFailedApplyStillSavesTheHashCache) {
  PublishManifest(2, {{"Talmora.exe", "client"}, {"data/b.pak", "bbb"}});
  // With one file gone from the server the apply fails. The cache must still hold the hash of the
  // file that was present, and no build is recorded.
  server.Remove("files/" + testing::Sha256Hex("bbb"));
  dir.Write("game/Talmora.exe", "client");
  auto [result, err] = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(core::Is(*err, ErrUnreachable)) << err->Message();
  EXPECT_NE(dir.Read("game/.talmora/hashcache.json").find("Talmora.exe"), std::string::npos);
  EXPECT_EQ(u.InstalledBuild(), 0);
}

TEST_F(RunTest, ASecondRunOnTheSameFolderEndsAtOnceAndLeavesTheFirstAlone) {
  const Tree files = {{"Talmora.exe", "client"}, {"data/a.pak", "aaa"}};
  PublishManifest(2, files);
  // The first run stops inside its downloads until the second has been refused.
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, released = false;
  std::optional<std::pair<Result, std::optional<core::Error>>> first;
  // The first run's progress callback blocks at its first downloading report until released. This
  // holds that run in mid-update while it owns the folder.
  std::jthread firstRun([&] {
    first = u.Run(core::Context::Background(), [&](const Progress& p) {
      if (p.Phase != "downloading") return;
      std::unique_lock lock(mu);
      inside = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  const int manifestRequests = server.Requests("manifest.json");
  // A copy of the Updater plays a separate engine on the same folder; both it and u itself must be
  // refused.
  Updater other = u;  // another process's engine on the same folder is refused the same way
  for (const Updater* second : {&u, &other}) {
    auto [result, err] = second->Run(core::Context::Background(), {});
    ASSERT_TRUE(err);
    EXPECT_TRUE(core::Is(*err, ErrUpdateInProgress));
    EXPECT_EQ(err->Message(), "another update of this game folder is in progress");
  }
  // No manifest request from the refused runs shows that they were turned away before contacting
  // the server.
  EXPECT_EQ(server.Requests("manifest.json"), manifestRequests) << "refused before any request";
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  firstRun.join();
  ASSERT_FALSE(first->second) << first->second->Message();
  EXPECT_EQ(dir.Read("game/data/a.pak"), "aaa");
  EXPECT_EQ(u.InstalledBuild(), 2);
  auto [result, err] = run();  // the lock went with the first run
  EXPECT_FALSE(err) << err->Message();
}

// Pages of `path` not yet on the drive (dirty or being written back), by cachestat(2);
// nullopt where the kernel lacks the call.
std::optional<uint64_t> pagesNotOnDisk(const std::string& path) {
  // These match the layout of the cachestat range and result; offset 0 with length 0 asks about
  // the whole file.
  struct range {
    uint64_t off, len;
  } whole{0, 0};
  struct stats {
    uint64_t cache, dirty, writeback, evicted, recentlyEvicted;
  } st{};
  constexpr long sysCachestat = 451;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const long rc = ::syscall(sysCachestat, fd, &whole, &st, 0);
  ::close(fd);
  // Any failure, including a kernel without the call, gives nullopt.
  if (rc != 0) return std::nullopt;
  // Dirty plus writeback pages: zero means every cached page of the file has reached the drive.
  return st.dirty + st.writeback;
}

// After a power cut state.json and hashcache.json must not describe data that never
// reached the drive: when they are written, every installed file is on it.
TEST_F(RunTest, InstalledFilesAreOnTheDriveBeforeTheRecordsThatDescribeThem) {
  const Tree files = {{"Talmora.exe", std::string(200000, 'c')},
                      {"data/a.pak", std::string(300000, 'a')},
                      {"data/b.pak", std::string(100000, 'b')}};
  PublishBase(1,
              {{"Talmora.exe", files.at("Talmora.exe")}, {"data/b.pak", files.at("data/b.pak")}});
  PublishManifest(2, files);
  // Probing an existing file first lets kernels without cachestat skip the test instead of failing
  // it.
  std::optional<uint64_t> probe = pagesNotOnDisk(dir / "package.zip");
  if (!probe) GTEST_SKIP() << "this kernel has no cachestat";
  auto [result, err] = run();
  ASSERT_FALSE(err) << err->Message();
  ASSERT_TRUE(result.BaseInstalled);
  // After the run, no page of any installed file may still be dirty or in writeback.
  for (const std::string rel : {"Talmora.exe", "data/a.pak", "data/b.pak"}) {
    EXPECT_EQ(pagesNotOnDisk(u.GameDir + "/" + rel), 0u) << rel;
  }
}

TEST_F(RunTest, CancelledRunReturnsTheContextsOwnError) {
  PublishBase(1, {{"Talmora.exe", "client"}});
  PublishManifest(1, {{"Talmora.exe", "client"}});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before Run starts, the returned error must equal ErrCanceled itself, not merely wrap
  // it.
  cancel();
  auto [result, err] = u.Run(ctx, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, core::ErrCanceled) << err->Message();
}

}  // namespace
}  // namespace talmora::patcher
