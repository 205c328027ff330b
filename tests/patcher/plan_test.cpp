/*
 * Exercises plan, which compares a manifest against the game folder and returns the files to
 * download, their total bytes and the paths to delete. PlanTest points an Updater at a temporary
 * folder and wraps the real file hash, so a test can count reads, see which paths were read, make
 * one path fail, or run a callback mid-hash. One hashCache is shared by every plan call in a test.
 * A later plan can therefore skip reading a file whose size and modification time still match, and
 * saveCache and loadCache carry the cache between runs. Other tests cover deletes, cancellation,
 * deadlines and the order of progress reports.
 */
#include "patcher/internal/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "local_support.h"
#include "patcher/hashing.h"
#include "platform/file_status.h"
#include "support/temp_dir.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::digestOf;

class PlanTest : public ::testing::Test {
 protected:
  PlanTest() {
    // GameDir must be set before any plan call, since the manifest paths are resolved under it.
    u.GameDir = dir.Path().string();
    // Real hashing, counted: the count is the number of files whose content was read.
    u.Hash = [this](const std::string& path) -> core::Expected<std::string> {
      // The count rises before the failure check, so a forced failure still counts as a read.
      // hashCalls is atomic and hashed is locked because the hash may be called from more than one
      // thread.
      ++hashCalls;
      {
        std::lock_guard lock(hashedMu);
        hashed.insert(path);
      }
      // Only the path in failHashOf fails, with an access-denied error as if opening it were
      // refused; it is still recorded in hashed.
      if (failHashOf == path) return core::Fail(core::OsError("open", path, EACCES));
      // onHash runs before the real hash, so a test can cancel the context from inside a
      // comparison.
      if (onHash) onHash();
      return sha256File(path);
    };
  }

  // A manifest entry for `content`, installed at `path` when `installed`.
  manifest::File entry(const std::string& path, std::string_view content, bool installed = true) {
    // With installed false, the entry describes a file that is not on disk, so plan must schedule
    // it.
    if (installed) dir.Write(path, content);
    return manifest::File{path, static_cast<int64_t>(content.size()), digestOf(content)};
  }

  // A failed plan is recorded as a test failure and an empty Plan is returned, so the test can go
  // on checking.
  Plan planOrDie(const manifest::Manifest& m, const ProgressFunc& progress = nullptr) {
    auto result = plan(u, core::Context::Background(), m, cache, progress);
    EXPECT_TRUE(result) << result.error().Message();
    return result ? std::move(*result) : Plan{};
  }

  static std::set<std::string> pathsOf(const std::vector<manifest::File>& files) {
    std::set<std::string> paths;
    for (const auto& f : files) paths.insert(f.Path);
    return paths;
  }

  testing::TempDir dir;
  Updater u;
  hashCache cache;
  std::atomic<int> hashCalls{0};
  std::mutex hashedMu;  // Guards hashed.
  std::set<std::string> hashed;
  std::string failHashOf;
  std::function<void()> onHash;
};

TEST_F(PlanTest, WarmSecondPlanReadsNoFileContent) {
  manifest::Manifest m;
  for (int i = 0; i < 12; ++i) {
    m.Files.push_back(entry("data/f" + std::to_string(i), "content " + std::to_string(i)));
  }
  // With a cold cache, each of the 12 files is read once, and all of them match.
  EXPECT_TRUE(planOrDie(m).Downloads.empty());
  EXPECT_EQ(hashCalls, 12);

  // Through the file as the next run would see it.
  pathSet keep;
  for (const auto& f : m.Files) keep.insert(f.Path);
  // Only the paths in keep are saved. After the reload every file is answered from its size and
  // mtime, so hashCalls stays at 12.
  ASSERT_TRUE(saveCache(u, cache, keep));
  hashCache reloaded = loadCache(u);
  auto again = plan(u, core::Context::Background(), m, reloaded, nullptr);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Downloads.empty());
  EXPECT_EQ(hashCalls, 12);
}

TEST_F(PlanTest, MtimeOneNanosecondOffIsAMiss) {
  manifest::Manifest m{.Files = {entry("game.pak", "payload")}};
  EXPECT_TRUE(planOrDie(m).Downloads.empty());
  ASSERT_EQ(hashCalls, 1);

  // A 1 ns shift keeps the size and content but changes the cache key, which forces a second read.
  // The cache then holds the digest under the new mtime, and the third plan reads nothing.
  testsupport::shiftMTime(dir / "game.pak", 1ns);
  EXPECT_TRUE(planOrDie(m).Downloads.empty());
  EXPECT_EQ(hashCalls, 2);
  auto status = platform::Stat(dir / "game.pak");
  ASSERT_TRUE(status);
  EXPECT_EQ(cache.get("game.pak", status->Size, status->MTime), m.Files[0].SHA256);

  EXPECT_TRUE(planOrDie(m).Downloads.empty());
  EXPECT_EQ(hashCalls, 2);
}

TEST_F(PlanTest, InstalledStateDecidesDownload) {
  const std::string right = "the right bytes";
  auto write = [](std::string bytes) {
    return [bytes](const std::string& local) { std::ofstream(local, std::ios::binary) << bytes; };
  };
  auto inFolder = [](std::function<void(const std::string&)> install) {
    return [install](const std::string& local) {
      fs::create_directories(fs::path(local).parent_path());
      install(local);
    };
  };
  struct Case {
    std::string path;
    std::function<void(const std::string& local)> install;
    bool planned;
    bool hashed;  // whether the content was read
  };
  // Only a file of the manifest's size is read. Short and missing files are planned unread, and a
  // same-size file with wrong bytes is read and planned. A link to a current file counts as
  // current, and a dangling link counts as missing.
  const std::vector<Case> cases = {
      {"current.bin", write(right), false, true},
      {"missing.bin", [](auto&) {}, true, false},
      {"short.bin", write("short"), true, false},
      {"same-size.bin", write(std::string(right.size(), 'z')), true, true},
      {"link.bin", [](auto& local) { fs::create_symlink("current.bin", local); }, false, true},
      {"dangling.bin", [](auto& local) { fs::create_symlink("nowhere.bin", local); }, true, false},
      {"unreadable.bin", write(right), true, true},
      // Files below folders: the check looks them up from their folder, and must answer as
      // for the whole path when the folder is a link, is missing or is no folder at all.
      {"sub/deeper/current.bin", inFolder(write(right)), false, true},
      {"sub/deeper/short.bin", inFolder(write("short")), true, false},
      {"linked/current.bin",
       [&](auto& local) {
         fs::create_directories(dir.Path() / "real");
         write(right)(dir / "real/current.bin");
         fs::create_symlink("real", fs::path(local).parent_path());
       },
       false, true},
      {"nofolder/missing.bin", [](auto&) {}, true, false},
      {"afile/inside.bin", [&](auto&) { write(right)(dir / "afile"); }, true, false},
  };
  // This file has the right content, but its hash fails, so it is both read and planned.
  failHashOf = dir / "unreadable.bin";
  manifest::Manifest m;
  std::set<std::string> expected;
  for (const Case& c : cases) {
    c.install(dir / c.path);
    m.Files.push_back(manifest::File{c.path, static_cast<int64_t>(right.size()), digestOf(right)});
    // A stale entry that a planned file must not keep.
    cache.put(c.path, static_cast<int64_t>(right.size()), 1, digestOf(right));
    if (c.planned) expected.insert(c.path);
  }
  const Plan p = planOrDie(m);
  EXPECT_EQ(pathsOf(p.Downloads), expected);
  // Eight cases are planned, each at the manifest size of 15 bytes, so Bytes is 120.
  EXPECT_EQ(p.Bytes, static_cast<int64_t>(expected.size() * right.size()));
  const cacheEntries entries = cache.snapshot();
  for (const Case& c : cases) {
    // hashed holds absolute paths, as the hash callback receives them.
    EXPECT_EQ(hashed.contains(dir / c.path), c.hashed) << c.path;
    // Kept exactly when the content was read; the wrongly sized and unusable are forgotten.
    EXPECT_EQ(entries.contains(c.path), c.hashed && c.path != "unreadable.bin") << c.path;
  }
}

TEST_F(PlanTest, OddlyTypedFileOfTheRightSizeIsPlannedUnread) {
  // Sized so that only the type tells them apart. Nothing is opened here: reading the pipe
  // would block.
  u.Hash = [this](const std::string& path) -> core::Expected<std::string> {
    ++hashCalls;
    return core::Fail(core::OsError("open", path, EACCES));
  };
  // The folder's manifest size is its own Stat size, and the pipe is listed with size 0 and the
  // digest of empty content. The sizes match, so only the file type can get them planned.
  fs::create_directories(dir.Path() / "folder.bin" / "inside");
  ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0644), 0);
  auto folder = platform::Stat(dir / "folder.bin");
  ASSERT_TRUE(folder);
  manifest::Manifest m{.Files = {
                           {"folder.bin", folder->Size, digestOf(std::string(folder->Size, 'x'))},
                           {"pipe.bin", 0, digestOf("")},
                       }};
  const Plan p = planOrDie(m);
  EXPECT_EQ(pathsOf(p.Downloads), (std::set<std::string>{"folder.bin", "pipe.bin"}));
  // Zero hash calls shows that the type decides before any content is read.
  EXPECT_EQ(hashCalls, 0);
}

TEST_F(PlanTest, DeletesListWhatExistsAsAnythingButAFolder) {
  dir.Write("old.txt", "x");
  fs::create_directories(dir.Path() / "olddir");
  fs::create_symlink("missing-target", dir.Path() / "dangling");
  fs::create_symlink("olddir", dir.Path() / "dirlink");
  fs::create_directories(dir.Path() / "sub");
  dir.Write("sub/old.dat", "y");
  manifest::Manifest m{.Delete = {"gone.txt", "sub/old.dat", "olddir", "dangling", "dirlink",
                                  "old.txt", "sub/gone"}};
  const Plan p = planOrDie(m);
  // Deletes keep manifest order. They list a file below a folder, a dangling link, a link to a
  // folder and a plain file. Missing paths and the real folder olddir are left out.
  EXPECT_EQ(p.Deletes, (std::vector<std::string>{"sub/old.dat", "dangling", "dirlink", "old.txt"}));
  EXPECT_TRUE(p.Downloads.empty());
}

TEST_F(PlanTest, BytesCountsSharedContentsPerEntry) {
  const std::string ten = "0123456789";
  manifest::Manifest m{
      .Files = {entry("a/one", ten, false), entry("b/two", ten, false), entry("c/three", ten)}};
  const Plan p = planOrDie(m);
  EXPECT_EQ(pathsOf(p.Downloads), (std::set<std::string>{"a/one", "b/two"}));
  EXPECT_EQ(p.Bytes, 20);
}

TEST_F(PlanTest, EndedContextReturnsItsErrorAndNoPlan) {
  manifest::Manifest m;
  // Enough files that the runs already handed out when the first hash cancels cannot
  // cover them all.
  for (int i = 0; i < 1000; ++i) m.Files.push_back(entry("f" + std::to_string(i), "c"));

  {  // cancelled while files are being compared
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    // The first read cancels the context, so the plan must stop with ErrCanceled after fewer than
    // 1000 reads.
    onHash = cancel;
    auto result = plan(u, ctx, m, cache, nullptr);
    ASSERT_FALSE(result);
    EXPECT_TRUE(core::Is(result.error(), core::ErrCanceled));
    EXPECT_LT(hashCalls, 1000);
  }
  {  // a deadline that has passed before the plan starts
    onHash = nullptr;
    hashCalls = 0;
    // A deadline one second in the past fails the plan with ErrDeadlineExceeded before any file is
    // read.
    auto [ctx, cancel] = core::WithDeadline(core::Context::Background(), core::Clock::now() - 1s);
    auto result = plan(u, ctx, m, cache, nullptr);
    ASSERT_FALSE(result);
    EXPECT_TRUE(core::Is(result.error(), core::ErrDeadlineExceeded));
    EXPECT_EQ(hashCalls, 0);
  }
}

TEST_F(PlanTest, ReportsOncePerFileInOrder) {
  std::mutex mu;  // Guards reports (the tracker already serialises; this is for the reader).
  std::vector<Progress> reports;
  auto record = [&](const Progress& p) {
    std::lock_guard lock(mu);
    reports.push_back(p);
  };

  // An empty manifest still gets one report, with every count at zero.
  planOrDie(manifest::Manifest{}, record);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Phase, "verifying");
  EXPECT_EQ(reports[0].FilesTotal, 0);
  EXPECT_EQ(reports[0].BytesTotal, 0);
  EXPECT_EQ(reports[0].FilesDone, 0);

  reports.clear();
  // More files than one hand-over takes, some large enough to end a hand-over early: every
  // file is still checked exactly once.
  manifest::Manifest m;
  std::set<std::string> missing;
  // Every tenth path (15 of them) is a 300 KiB entry that is not on disk, and the other multiples
  // of 3 (45 of them) are not installed either. That makes 60 to download.
  for (int i = 0; i < 150; ++i) {
    const std::string path = "f" + std::to_string(i);
    if (i % 10 == 0) {
      m.Files.push_back({path, 300 << 10, std::string(64, 'a')});
      missing.insert(path);
    } else {
      m.Files.push_back(entry(path, "c", i % 3 != 0));
      if (i % 3 == 0) missing.insert(path);
    }
  }
  const Plan p = planOrDie(m, record);
  EXPECT_EQ(pathsOf(p.Downloads), missing);
  EXPECT_EQ(p.Downloads.size(), missing.size());
  // There is one opening report plus one per file, 151 in all. FilesDone runs 0 to 150 in order,
  // and after the first report Current names each file exactly once.
  ASSERT_EQ(reports.size(), 151u);
  std::multiset<std::string> current;
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].Phase, "verifying");
    EXPECT_EQ(reports[i].FilesDone, static_cast<int>(i));
    EXPECT_EQ(reports[i].FilesTotal, 150);
    // BytesTotal stays 0 throughout the verifying phase.
    EXPECT_EQ(reports[i].BytesTotal, 0);
    if (i > 0) current.insert(reports[i].Current);
  }
  EXPECT_EQ(current.size(), 150u);
  EXPECT_EQ(std::set<std::string>(current.begin(), current.end()), pathsOf(m.Files));
}

}  // namespace
}  // namespace talmora::patcher
