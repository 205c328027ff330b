/*
 * Tests apply, which carries out a Plan in the game folder. It downloads content by digest into
 * the tmp folder, installs it at every path that shares that digest, deletes obsolete paths, swaps
 * in the launcher, and records results, progress and cached hashes. The Apply fixture builds on
 * TransferTest and uses its dir, server and Publish. Each test fills plan with Add, calls Run,
 * then checks the folder, the server's request log, result, the progress reports and the hash
 * cache. Immutable makes rename and delete fail on a file, so the locked-file errors can be
 * tested.
 */
#include "patcher/internal/apply.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "patcher/internal/install.h"
#include "patcher/paths.h"
#include "platform/file_status.h"
#include "platform/filesystem.h"
#include "platform/process.h"
#include "transfer_fixture.h"

namespace talmora::patcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answer;

// Marks a file immutable for its lifetime: it can then be neither replaced nor deleted, even
// by root, as a file held open by a running game cannot on Windows.
class Immutable {
 public:
  // ok_ records whether the flag was really set, so Release and the destructor clear only a flag
  // this object set.
  explicit Immutable(const std::string& path) : path_(path) { ok_ = set(true); }
  ~Immutable() { Release(); }
  // After the first call ok_ is false, so later calls and the destructor do nothing.
  void Release() {
    if (ok_) set(false);
    ok_ = false;
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  // Reads the inode flags, changes only the immutable bit, and writes them back. Setting the bit
  // needs CAP_LINUX_IMMUTABLE and file-system support, so failure is returned for the test to
  // check, not raised.
  bool set(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY);
    if (fd < 0) return false;
    int flags = 0;
    // If the read fails, done is false and the short-circuit skips the write, so an unread flags
    // value is never written.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

class Apply : public TransferTest {
 protected:
  Plan plan;
  hashCache cache;
  // result and reports build up across Run calls unless a test resets them.
  Result result;
  std::vector<Progress> reports;

  // Keeps plan.Bytes equal to the sum of the planned sizes; it shows up as BytesTotal in the
  // progress reports.
  void Add(const manifest::File& f) {
    plan.Downloads.push_back(f);
    plan.Bytes += f.Size;
  }

  // Runs apply with the fixture's state. The callback records every report in order, so front()
  // and back() are the first and the last.
  core::Status Run(const core::Context& ctx = core::Context::Background()) {
    return apply(
        u, ctx, plan, cache, [this](const Progress& p) { reports.push_back(p); }, result);
  }

  // tmp must end empty after a run: downloads and copies are cleared once installed, and leftovers
  // found there are removed.
  [[nodiscard]] bool TmpEmpty() const { return fs::is_empty(tmpDir(u)); }
};

TEST_F(Apply, SharedContentIsDownloadedOnceAndInstalledAtEveryPath) {
  const auto first = Publish("a/one.bin", "0123456789");
  Add(first);
  // A second path with the same size and digest shares the content, so the bytes are fetched once
  // and installed at both paths.
  Add({.Path = "b/two.bin", .Size = first.Size, .SHA256 = first.SHA256});
  ASSERT_TRUE(Run());
  EXPECT_EQ(dir.Read("a/one.bin"), "0123456789");
  EXPECT_EQ(dir.Read("b/two.bin"), "0123456789");
  // Downloads are keyed by digest, not path, so the server sees one request.
  EXPECT_EQ(server.Requests("files/" + first.SHA256), 1);
  EXPECT_TRUE(TmpEmpty());
  EXPECT_FALSE(fs::exists(dir / "a/one.bin.tatmp"));
  EXPECT_EQ(result.FilesUpdated, 2);
  EXPECT_EQ(result.BytesDownloaded, 20);

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().Phase, "downloading");
  EXPECT_EQ(reports.front().BytesTotal, 20);
  EXPECT_EQ(reports.front().FilesTotal, 2);
  EXPECT_EQ(reports.front().BytesDone, 0);
  // BytesDownloaded counts 20, the planned bytes of both paths, while the last report shows 10
  // bytes done, the 10 bytes served once.
  EXPECT_EQ(reports.back().BytesDone, 10);
  EXPECT_EQ(reports.back().FilesDone, 2);
}

// Copies are made in tmp under names of their own: a sibling "<path>.tatmp" may be another
// manifest file, or a file of the player's, and a copy there could swap contents with it.
TEST_F(Apply, CopiesNeverUseANameBesideTheTarget) {
  // The name next to b.bin is taken by a player's file, and a.bin.tatmp is itself a manifest file,
  // so a copy staged beside its target would overwrite one of them.
  dir.Write("b.bin.tatmp", "the player's own file");  // b.bin receives a copy
  // An orphan left in tmp must be swept away by the run.
  dir.Write(".talmora/tmp/copy-left-by-a-killed-run", "orphan");
  const auto shared = Publish("a.bin", "shared content");
  Add(shared);
  Add({.Path = "b.bin", .Size = shared.Size, .SHA256 = shared.SHA256});
  Add({.Path = "other.bin", .Size = shared.Size, .SHA256 = shared.SHA256});
  Add(Publish("a.bin.tatmp", "a file of its own"));
  ASSERT_TRUE(Run());
  EXPECT_EQ(dir.Read("a.bin"), "shared content");
  EXPECT_EQ(dir.Read("b.bin"), "shared content");
  EXPECT_EQ(dir.Read("other.bin"), "shared content");
  EXPECT_EQ(dir.Read("a.bin.tatmp"), "a file of its own");
  EXPECT_EQ(dir.Read("b.bin.tatmp"), "the player's own file");
  EXPECT_TRUE(TmpEmpty()) << "no copy and no orphan left in tmp";
  // Every installed path, copies included, is recorded in the hash cache under its current size
  // and modification time.
  for (const auto& f : plan.Downloads) {
    auto st = platform::Stat(dir / f.Path);
    ASSERT_TRUE(st);
    EXPECT_EQ(cache.get(f.Path, st->Size, st->MTime), f.SHA256) << f.Path;
  }
}

// Downloads carry no modes; the two programs must be runnable however they are installed.
TEST_F(Apply, TheTwoProgramsAreInstalledRunnableAndNothingElse) {
  // A fixed umask makes the expected modes exact: 0755 for the two programs, 0644 for everything
  // else. The old mask is restored at the end.
  const mode_t savedMask = ::umask(022);
  struct Case {
    const char* how;
    std::vector<std::pair<std::string, std::string>> files;  // path, content, in plan order
    std::map<std::string, unsigned> want;
  };
  // Only the top-level Talmora.exe and TalmoraLauncher.exe are made runnable. The same names under
  // data or backup get 0644. The mode holds whether the file was renamed from its download, copied
  // from shared content, or swapped in as the launcher.
  const Case cases[] = {
      {"renamed into place",
       {{"Talmora.exe", "client 1"}, {"data/a.pak", "a"}},
       {{"Talmora.exe", 0755}, {"data/a.pak", 0644}}},
      {"copied into place",
       {{"Talmora.exe", "client 2"}, {"data/z.bin", "client 2"}},
       {{"Talmora.exe", 0755}, {"data/z.bin", 0644}}},
      {"launcher swapped in",
       {{"backup/TalmoraLauncher.exe", "launcher"},
        {"TalmoraLauncher.exe", "launcher"},
        {"data/Talmora.exe", "not the game"}},
       {{"TalmoraLauncher.exe", 0755},
        {"backup/TalmoraLauncher.exe", 0644},
        {"data/Talmora.exe", 0644}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    plan = {};
    // Each case starts with an old launcher in place, so planning the launcher makes the run
    // replace it.
    dir.Write("TalmoraLauncher.exe", "old launcher");
    for (const auto& [path, content] : c.files) Add(Publish(path, content));
    ASSERT_TRUE(Run());
    for (const auto& [path, mode] : c.want) {
      EXPECT_EQ(static_cast<unsigned>(fs::status(dir / path).permissions()), mode) << path;
    }
  }
  ::umask(savedMask);
}

TEST_F(Apply, LauncherIsSwappedLastAndRestartFollowsSelfExe) {
  struct Case {
    const char* name;
    std::string selfExe;
    bool restart;
  };
  // A restart is required when SelfExe names the launcher in the game folder, matched without
  // regard to letter case, and also when SelfExe is empty. A launcher elsewhere needs no restart.
  for (const Case& c :
       {Case{"inside", dir / "TalmoraLauncher.exe", true},
        Case{"case differs", dir / "talmoralauncher.EXE", true},
        Case{"elsewhere", dir / "other/TalmoraLauncher.exe", false}, Case{"empty", "", true}}) {
    SCOPED_TRACE(c.name);
    dir.Write("TalmoraLauncher.exe", "old launcher");
    // Removes any old copy from the previous case, so the check below sees only this run's.
    fs::remove(dir / "TalmoraLauncher.old.exe");
    plan = {};
    result = {};
    u.SelfExe = c.selfExe;
    Add(Publish("TalmoraLauncher.exe", "new launcher"));
    ASSERT_TRUE(Run());
    EXPECT_EQ(dir.Read("TalmoraLauncher.exe"), "new launcher");
    // One rename replaces it here; the old copy exists only where a rename cannot.
    EXPECT_EQ(fs::exists(dir / "TalmoraLauncher.old.exe"),
              !platform::RenameReplacesRunningExecutable);
    EXPECT_EQ(result.RestartRequired, c.restart);
    EXPECT_TRUE(TmpEmpty());
  }
}

// The running launcher's file is replaced by one rename: at no moment is the game folder
// without a TalmoraLauncher.exe, and the running process goes on undisturbed.
TEST_F(Apply, TheRunningLauncherIsReplacedInOneStep) {
  const std::string launcher = dir / "TalmoraLauncher.exe";
  // A copy of /bin/sleep started under the launcher's name makes the target a running executable
  // during the update.
  fs::copy_file("/bin/sleep", launcher);
  auto running = platform::Spawn({.Program = launcher, .Args = {"30"}});
  ASSERT_TRUE(running);
  u.SelfExe = launcher;
  Add(Publish("TalmoraLauncher.exe", "new launcher"));
  ASSERT_TRUE(Run());
  EXPECT_EQ(dir.Read("TalmoraLauncher.exe"), "new launcher");
  // Here a rename replaces the running file directly, so no .old copy is kept.
  EXPECT_FALSE(fs::exists(dir / "TalmoraLauncher.old.exe"));
  EXPECT_TRUE(result.RestartRequired);
  // Signal 0 only tests that the process still exists; it is then killed and reaped.
  EXPECT_EQ(::kill(*running, 0), 0) << "the running launcher goes on";
  ::kill(*running, SIGKILL);
  (void)platform::WaitChild(*running);
}

// The running executable's path comes resolved by the system; the game folder may be
// reached through a symbolic link, or the launcher started through one.
TEST_F(Apply, TheRunningLauncherIsRecognisedThroughSymbolicLinks) {
  const fs::path real = dir.Path() / "real";
  fs::create_directories(real);
  // real holds the files and link is a directory symlink to it. Each case reaches the same
  // launcher file by a different spelling, links and "." and ".." parts included, and isRunningExe
  // must still match it.
  fs::create_directory_symlink(real, dir.Path() / "link");
  struct Case {
    const char* name;
    fs::path gameDir, selfExe;
  };
  const Case cases[] = {
      {"game folder through a link", dir.Path() / "link", real / "TalmoraLauncher.exe"},
      {"launcher started through a link", real, dir.Path() / "link/TalmoraLauncher.exe"},
      {"relative parts", dir.Path() / "link", real / "../real/./TalmoraLauncher.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creates the launcher in real, which each case reaches through a different path.
    std::ofstream(real / "TalmoraLauncher.exe") << "installed";
    u.GameDir = c.gameDir.string();
    u.SelfExe = c.selfExe.string();
    EXPECT_TRUE(isRunningExe(u, "TalmoraLauncher.exe"));
    // A launcher path outside the game folder must not match, even with the same links in place.
    u.SelfExe = (dir.Path() / "elsewhere/TalmoraLauncher.exe").string();
    EXPECT_FALSE(isRunningExe(u, "TalmoraLauncher.exe"));
  }
}

TEST_F(Apply, ContentSharedWithTheLauncherGivesTheOtherPathACopy) {
  const auto launcher = Publish("TalmoraLauncher.exe", "launcher bytes");
  // The backup path shares the launcher's digest and comes first in the plan. It gets its own copy
  // while the launcher is swapped in, and neither path leaves an .old file.
  Add({.Path = "backup/TalmoraLauncher.exe", .Size = launcher.Size, .SHA256 = launcher.SHA256});
  Add(launcher);
  ASSERT_TRUE(Run());
  EXPECT_EQ(dir.Read("TalmoraLauncher.exe"), "launcher bytes");
  EXPECT_EQ(dir.Read("backup/TalmoraLauncher.exe"), "launcher bytes");
  EXPECT_FALSE(fs::exists(dir / "TalmoraLauncher.old.exe"));  // there was none before
  EXPECT_FALSE(fs::exists(dir / "backup/TalmoraLauncher.old.exe"));
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(reports.back().FilesDone, 2);
}

TEST_F(Apply, FirstWorkersErrorIsReturnedAndNothingIsDeleted) {
  u.Timing.stallTimeout = 1h;  // only the failure can end these transfers
  // Eight downloads are queued to stall for an hour, which keeps workers busy, so only the failing
  // download can end the run.
  for (int i = 0; i < 8; ++i) {
    auto f = Publish(fmt::format("slow/{}.bin", i), Pattern(100000) + std::to_string(i));
    server.Queue("files/" + f.SHA256, Answer::Stall(1000, 1h), -1);
    Add(f);
  }
  // The server was never given this digest and answers 404. That worker's error must be the one
  // returned, not a cancellation of the others.
  Add({.Path = "missing.bin", .Size = 3, .SHA256 = std::string(64, 'a')});
  dir.Write("obsolete.txt", "x");
  plan.Deletes = {"obsolete.txt"};
  auto done = Run();
  ASSERT_FALSE(done);
  EXPECT_FALSE(core::Is(done.error(), core::ErrCanceled));
  EXPECT_EQ(
      done.error().Message(),
      fmt::format("update server unreachable: /files/{} 404 Not Found", std::string(64, 'a')));
  // A failed download stops the run before any deletion, so the obsolete file survives and nothing
  // is counted.
  EXPECT_TRUE(fs::exists(dir / "obsolete.txt"));
  EXPECT_EQ(result.FilesUpdated, 0);
  EXPECT_EQ(result.FilesDeleted, 0);
}

TEST_F(Apply, CallerCancellationIsReturnedAsIs) {
  auto f = Publish("slow.bin", Pattern(100000));
  server.Queue("files/" + f.SHA256, Answer::Stall(1000, 1h), -1);
  u.Timing.stallTimeout = 1h;
  Add(f);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // The canceller waits until the download has reached the server, so the cancellation interrupts
  // a transfer in progress.
  std::jthread canceller([&, cancel = cancel] {
    while (server.Requests("files/" + f.SHA256) == 0) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto done = Run(ctx);
  ASSERT_FALSE(done);
  // The caller's own cancellation comes back as ErrCanceled itself. In the previous test, a
  // worker's failure must not be reported as a cancellation.
  EXPECT_EQ(done.error(), core::ErrCanceled);
}

TEST_F(Apply, DeletionsCountFilesThatAreAlreadyGone) {
  dir.Write("old/a.txt", "a");
  // A path that is already gone still counts as deleted, so FilesDeleted is 2.
  plan.Deletes = {"old/a.txt", "old/vanished.txt"};
  ASSERT_TRUE(Run());
  EXPECT_FALSE(fs::exists(dir / "old/a.txt"));
  EXPECT_EQ(result.FilesDeleted, 2);
}

TEST_F(Apply, FolderInAFilesPlaceIsRefused) {
  // A folder with contents where the plan wants a file is refused, not removed, and stays in
  // place.
  dir.Write("data/inside.txt", "x");
  Add(Publish("data", "file content"));
  auto done = Run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "data is a folder, expected a file");
  EXPECT_TRUE(fs::is_directory(dir / "data"));
}

TEST_F(Apply, FileThatCannotBeReplacedAsksToCloseTheGameAndIsNotFetchedTwice) {
  const std::string target = dir.Write("Talmora.exe", "running game");
  Immutable held(target);
  // Without the privilege or file-system support to set the flag, the test is skipped, not failed.
  if (!held.ok()) GTEST_SKIP() << "this file system cannot mark files immutable";
  const auto f = Publish("Talmora.exe", "new game");
  Add(f);
  auto done = Run();
  ASSERT_FALSE(done);
  // The error is a LockedError carrying the manifest path, and its message asks the player to
  // close the game.
  ASSERT_NE(core::As<LockedError>(done.error()), nullptr);
  EXPECT_EQ(core::As<LockedError>(done.error())->Path, "Talmora.exe");
  EXPECT_TRUE(done.error().Message().starts_with(
      "cannot update Talmora.exe (is the game running? close it and retry): rename "))
      << done.error().Message();
  EXPECT_EQ(dir.Read("Talmora.exe"), "running game");

  // On the second run the earlier download is reused, so the server still sees one request for the
  // digest.
  held.Release();  // the player closed the game
  ASSERT_TRUE(Run());
  EXPECT_EQ(dir.Read("Talmora.exe"), "new game");
  EXPECT_EQ(server.Requests("files/" + f.SHA256), 1);
}

TEST_F(Apply, DeletionThatFailsIsALockedError) {
  const std::string doomed = dir.Write("old.dat", "x");
  // A failed deletion is a LockedError too, naming the path, and nothing is counted as deleted.
  Immutable held(doomed);
  if (!held.ok()) GTEST_SKIP() << "this file system cannot mark files immutable";
  plan.Deletes = {"old.dat"};
  auto done = Run();
  ASSERT_FALSE(done);
  ASSERT_NE(core::As<LockedError>(done.error()), nullptr);
  EXPECT_EQ(core::As<LockedError>(done.error())->Path, "old.dat");
  EXPECT_EQ(result.FilesDeleted, 0);
}

TEST_F(Apply, LeftoversInTmpAreRemovedAndPartialDownloadsResumed) {
  const std::string content = Pattern(5000);
  const auto f = Publish("data/file.bin", content);
  // tmp holds an unrelated leftover, a digest no longer planned, and the first 1000 bytes of the
  // planned digest. The first two are removed, and the third is resumed with a Range request from
  // byte 1000.
  dir.Write(".talmora/tmp/base.zip", "old package");
  dir.Write(".talmora/tmp/" + std::string(64, 'b'), "no longer planned");
  dir.Write(".talmora/tmp/" + f.SHA256, content.substr(0, 1000));
  Add(f);
  ASSERT_TRUE(Run());
  EXPECT_EQ(dir.Read("data/file.bin"), content);
  EXPECT_TRUE(TmpEmpty());
  ASSERT_EQ(server.Requests("files/" + f.SHA256), 1);
  EXPECT_EQ(server.Received("files/" + f.SHA256)[0].Header("Range"), "bytes=1000-");
}

}  // namespace
}  // namespace talmora::patcher
