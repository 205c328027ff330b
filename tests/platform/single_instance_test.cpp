/*
 * Tests AcquireSingleInstance and singleInstancePath, which back a per-user lock, named like a
 * Windows mutex, with a lock file. The fixture points XDG_RUNTIME_DIR at a private temp folder.
 * holder() starts the helper program on a name, waits for its report file and returns the text,
 * while TearDown kills every helper still listed in children_ and restores the environment.
 * Cross-process cases compare the helper's "acquired=<0|1> err=" report with this process's own
 * result.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace talmora::platform {
namespace {

using namespace std::chrono_literals;

// Runs the test with XDG_RUNTIME_DIR on a folder of its own and restores it afterwards.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ stays empty when the variable was unset, so TearDown unsets it instead of setting it
    // to an empty value.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
    setenv("XDG_RUNTIME_DIR", runtime_.Path().c_str(), 1);
  }
  void TearDown() override {
    // A helper never exits by itself, so each one still listed is killed and reaped here.
    for (int pid : children_) {
      kill(pid, SIGKILL);
      (void)WaitChild(pid);
    }
    if (saved_) {
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // Starts the holder on `name` and returns what it reported.
  std::string holder(const std::string& name, int* pidOut = nullptr) {
    // A fresh report name for each call, so a second holder never reads the first one's file.
    const std::string report = runtime_ / ("report-" + std::to_string(++reports_));
    // Passes this fixture's runtime folder explicitly, so the helper looks for the lock in the
    // same place as this process.
    auto pid = Spawn({.Program = TALMORA_HOLDER_PATH,
                      .Args = {report, name},
                      .Env = {"XDG_RUNTIME_DIR=" + runtime_.Path().string()}});
    EXPECT_TRUE(pid.has_value());
    if (!pid) return {};
    children_.push_back(*pid);
    if (pidOut) *pidOut = *pid;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The helper writes a .tmp file and renames it, so once the report exists it is complete;
    // polling stops after 10 s.
    while (!std::filesystem::exists(report) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return runtime_.Read(std::filesystem::path(report).filename().string());
  }

  testing::TempDir runtime_;
  std::optional<std::string> saved_;
  std::vector<int> children_;
  int reports_ = 0;
};

TEST_F(SingleInstanceTest, HeldByAnotherProcessGivesFalseWithoutError) {
  const std::string name = "Local\\TalmoraTestHeld";
  EXPECT_EQ(holder(name), "acquired=1 err=");
  // A lock held elsewhere is not a failure: Acquired is false and there is no Err.
  const SingleInstance got = AcquireSingleInstance(name);
  EXPECT_FALSE(got.Acquired);
  EXPECT_FALSE(got.Err.has_value());
}

TEST_F(SingleInstanceTest, ReleasedWhenTheHolderEnds) {
  const std::string name = "Local\\TalmoraTestReleased";
  int pid = 0;
  EXPECT_EQ(holder(name, &pid), "acquired=1 err=");
  kill(pid, SIGKILL);
  (void)WaitChild(pid);
  // The killed helper is already reaped, so it is dropped from the list before TearDown kills it a
  // second time.
  children_.clear();
  const SingleInstance got = AcquireSingleInstance(name);
  EXPECT_TRUE(got.Acquired);
  EXPECT_FALSE(got.Err.has_value());
  // Now this process holds it: another one is refused.
  EXPECT_EQ(holder(name), "acquired=0 err=");
}

TEST_F(SingleInstanceTest, LockFileIsNamedAfterTheMutexAndNotInherited) {
  const std::string name = "Local\\TalmoraTestCloexec";
  // Under XDG_RUNTIME_DIR the backslash becomes an underscore and ".lock" is appended to the name.
  EXPECT_EQ(singleInstancePath(name), (runtime_.Path() / "Local_TalmoraTestCloexec.lock").string());
  ASSERT_TRUE(AcquireSingleInstance(name).Acquired);
  // The descriptor that holds the lock is close-on-exec.
  bool found = false;
  // Scans this process's descriptors for ones whose /proc link resolves to the lock file; entries
  // that cannot be read are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target != singleInstancePath(name)) continue;
    found = true;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_TRUE(found);
}

TEST_F(SingleInstanceTest, WithoutRuntimeDirTheTempFileCarriesTheUserId) {
  unsetenv("XDG_RUNTIME_DIR");
  // Without a runtime folder the user id goes into the file name, e.g. uid 1000 gives
  // Local_TalmoraLauncher-1000.lock.
  const std::string path = singleInstancePath("Local\\TalmoraLauncher");
  EXPECT_EQ(std::filesystem::path(path).filename().string(),
            "Local_TalmoraLauncher-" + std::to_string(getuid()) + ".lock");
}

// Without XDG_RUNTIME_DIR the lock lives in the shared temp folder, where another user
// could create or hold the file first: only a folder of this user's own will do.
TEST_F(SingleInstanceTest, WithoutRuntimeDirOnlyAFolderOfThisUsersOwnIsUsed) {
  unsetenv("XDG_RUNTIME_DIR");
  testing::TempDir temp;
  const char* savedTemp = std::getenv("TMPDIR");
  const std::string savedTempValue = savedTemp ? savedTemp : "";
  // Points TMPDIR at a private folder so the cases can plant things at the lock folder's path.
  setenv("TMPDIR", temp.Path().c_str(), 1);
  const std::string name = "Local\\TalmoraTestPrivate";
  // The expected folder is talmora-<uid>, directly under TMPDIR.
  const std::filesystem::path folder = temp.Path() / ("talmora-" + std::to_string(getuid()));
  EXPECT_EQ(std::filesystem::path(singleInstancePath(name)).parent_path(), folder);

  struct Case {
    const char* label;
    std::function<void()> prepare;  // what another user left at the folder's path
    bool acquired;
  };
  const Case cases[] = {
      {"no folder yet: made private", [] {}, true},
      {"open to others",
       [&] {
         std::filesystem::create_directory(folder);
         // perms::all is 0777, so group and others could write into the folder, and the acquire
         // must refuse it.
         std::filesystem::permissions(folder, std::filesystem::perms::all);
       },
       false},
      {"a link to another folder",
       [&] { std::filesystem::create_directory_symlink(temp.Path(), folder); }, false},
      {"another user's",
       [&] {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
         if (geteuid() == 0) (void)chown(folder.c_str(), 65534, 65534);
       },
       geteuid() != 0},  // only root can give a folder away; otherwise it stays ours
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, so each case starts from its own setup alone.
    std::filesystem::remove_all(folder);
    c.prepare();
    // Acquired once per name and process: each case takes a lock of its own.
    const SingleInstance got = AcquireSingleInstance(name + c.label);
    EXPECT_EQ(got.Acquired, c.acquired);
    if (c.acquired) {
      EXPECT_FALSE(got.Err.has_value());
      // A folder the acquire made itself must end up 0700.
      EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    } else {
      ASSERT_TRUE(got.Err.has_value());
      // Each refusal's message must name the talmora- folder.
      EXPECT_TRUE(got.Err->Message().find("talmora-") != std::string::npos) << got.Err->Message();
    }
  }
  std::filesystem::remove_all(folder);
  // Restores TMPDIR by hand, since TearDown only puts back XDG_RUNTIME_DIR.
  if (savedTemp) {
    setenv("TMPDIR", savedTempValue.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(SingleInstanceTest, OtherFailuresGiveFalseWithError) {
  // A runtime folder that does not exist is a real failure: Acquired is false and Err is a
  // not-exist error, unlike a lock held elsewhere.
  setenv("XDG_RUNTIME_DIR", (runtime_ / "missing/folder").c_str(), 1);
  const SingleInstance got = AcquireSingleInstance("Local\\TalmoraTestMissing");
  EXPECT_FALSE(got.Acquired);
  ASSERT_TRUE(got.Err.has_value());
  EXPECT_TRUE(core::IsNotExist(*got.Err)) << got.Err->Message();
}

}  // namespace
}  // namespace talmora::platform
