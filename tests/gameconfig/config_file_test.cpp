/*
 * Tests Read and Update. Update reads a config file, passes its bytes through an Edit that returns
 * new bytes or an error, and writes the result back. playEdit chains server enforcement and then
 * window enforcement, and apply wraps ApplySettings for one Settings value. The cases cover a
 * missing file, unchanged output, a failing edit and a 100 MiB body. They also cover a folder
 * blocking the temporary sibling, which forces an in-place rewrite, a read-only folder, and eight
 * threads updating one file at once.
 */
#include "gameconfig/config_file.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "gameconfig/ini.h"
#include "gameconfig/settings.h"
#include "support/temp_dir.h"

namespace talmora::gameconfig {
namespace {

namespace fs = std::filesystem;

core::Expected<std::string> playEdit(std::string_view bytes) {
  return EnforceWindowed(EnforceServer(bytes));
}

// s is captured by value, so the Edit stays valid after the argument is gone.
Edit apply(Settings s) {
  return [s](std::string_view bytes) { return ApplySettings(bytes, s); };
}

// A missing file reads as empty bytes, so Update treats it like an empty file.
TEST(Read, MissingFileIsNoBytesAndNoError) {
  testing::TempDir dir;
  auto bytes = Read(dir / "config.ini");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "");
}

// Reading a folder surfaces the system's own error text.
TEST(Read, OtherFailuresAreThePlatformsError) {
  testing::TempDir dir;
  dir.Write("sub/x", "");
  auto bytes = Read(dir / "sub");
  ASSERT_FALSE(bytes);
  EXPECT_NE(bytes.error().Message().find("Is a directory"), std::string::npos)
      << bytes.error().Message();
}

// The new file gets permission bits 0644, and no .tmp sibling is left behind.
TEST(Update, MissingFileIsCreatedWith0644) {
  testing::TempDir dir;
  const std::string path = dir / "config.ini";
  ASSERT_TRUE(Update(path, apply(DefaultSettings)));
  EXPECT_EQ(dir.Read("config.ini"),
            "[SYSTEM]\r\nSCREENWIDTH=1024\r\nSCREENHEIGHT=768\r\nISWINDOWS=0\r\nSOUND=1\r\n"
            "Avatar=2\r\n");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// An edit that yields no bytes still creates the missing file.
TEST(Update, MissingFileIsWrittenEvenWhenEmpty) {
  testing::TempDir dir;
  ASSERT_TRUE(Update(dir / "config.ini", [](std::string_view) { return std::string(); }));
  EXPECT_TRUE(fs::exists(dir / "config.ini"));
}

// This input is already enforced despite its odd spacing, mixed endings and missing final line
// feed, so playEdit returns the same bytes and Update must not write at all.
TEST(Update, UnchangedBytesLeaveTheFileAlone) {
  testing::TempDir dir;
  const std::string path = dir.Write("config.ini",
                                     "[SERVER]\nIP=127.77.7.1\nPORT = 5999\n"
                                     "[SYSTEM]\r\nISWINDOWS=0 ");
  // An old time makes any rewrite visible, however coarse the file system's clock.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(path, old);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(Update(path, playEdit));
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(fs::last_write_time(path), old);
  // A write through a temporary file and a rename would give a new inode; an equal inode shows the
  // file was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(Update, EditFailureWritesNothing) {
  testing::TempDir dir;
  const std::string path = dir.Write("config.ini", "[SYSTEM]\nSCREENWIDTH=800\n");
  // 640x480 is not a supported pair, so the edit fails with that message and the file keeps its
  // bytes.
  auto status = Update(path, apply(Settings{640, 480, true, true}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "unsupported resolution 640x480");
  EXPECT_EQ(dir.Read("config.ini"), "[SYSTEM]\nSCREENWIDTH=800\n");
}

TEST(Update, HugeFileKeepsEveryByte) {
  testing::TempDir dir;
  // 100 MiB of random bytes (NULs, lone carriage returns, invalid UTF-8) after one section.
  std::string body(100u << 20, '\0');
  std::mt19937_64 random(7);
  for (size_t i = 0; i + 8 <= body.size(); i += 8) {
    const uint64_t r = random();
    std::memcpy(body.data() + i, &r, 8);
  }
  const std::string head = "\xEF\xBB\xBF[SYSTEM]\r\nISWINDOWS=1\r\n; game settings\r\n";
  const std::string path = dir.Write("config.ini", head + body);
  ASSERT_TRUE(Update(path, playEdit));
  const std::string written = dir.Read("config.ini");
  const std::string wantHead = "\xEF\xBB\xBF[SYSTEM]\r\nISWINDOWS=0\r\n; game settings\r\n";
  // Enforcement may append bytes after the body, so only the changed head and the untouched body
  // are compared.
  ASSERT_EQ(written.size() >= wantHead.size() + body.size(), true);
  EXPECT_EQ(written.compare(0, wantHead.size(), wantHead), 0);
  EXPECT_EQ(written.compare(wantHead.size(), body.size(), body), 0);
  EXPECT_EQ(Read(path).value(), written);
}

TEST(Update, UnwritableSiblingFallsBackToWritingInPlace) {
  testing::TempDir dir;
  const std::string path = dir.Write("config.ini", "[SYSTEM]\nISWINDOWS=1\n");
  // A folder in the sibling's place makes the temporary write fail.
  dir.Write("config.ini.tmp/keep", "");
  ASSERT_TRUE(Update(path, playEdit));
  // Even when written in place, the result carries the edit, with the server section appended
  // after a blank line.
  EXPECT_EQ(dir.Read("config.ini"),
            "[SYSTEM]\nISWINDOWS=0\n\n[SERVER]\nIP=127.77.7.1\nPORT=5999\n");
}

// The new content is shorter than the old, so an in-place write must truncate the leftover tail.
TEST(Update, InPlaceRewriteShortensTheFile) {
  testing::TempDir dir;
  const std::string path = dir.Write("config.ini", "[SYSTEM]\nSCREENWIDTH=1024 ; long comment\n");
  dir.Write("config.ini.tmp/keep", "");
  ASSERT_TRUE(
      Update(path, [](std::string_view b) { return Set(b, "SYSTEM", "SCREENWIDTH", "8"); }));
  EXPECT_EQ(dir.Read("config.ini"), "[SYSTEM]\nSCREENWIDTH=8\n");
}

// Makes a folder read-only for real: permission bits do not stop root, so as root the
// folder is bind-mounted read-only onto itself.
class ReadOnlyFolder {
 public:
  // Without root, mode 0555 removes write access. As root, the folder is bind-mounted onto itself
  // and then remounted read-only; ok_ holds only if both steps succeed.
  explicit ReadOnlyFolder(const fs::path& folder) : folder_(folder) {
    if (geteuid() != 0) {
      fs::permissions(folder, fs::perms(0555));
      ok_ = true;
      return;
    }
    const char* p = folder.c_str();
    mounted_ = mount(p, p, nullptr, MS_BIND, nullptr) == 0;
    ok_ = mounted_ && mount(nullptr, p, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  // The lazy detach unmounts even while busy; mode 0755 is restored so the temporary folder can be
  // removed, and any error is ignored.
  ~ReadOnlyFolder() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::permissions(folder_, fs::perms(0755), ignored);
  }
  [[nodiscard]] bool Ok() const { return ok_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  bool ok_ = false;
};

// The file is also 0444. The expected error text depends on the path taken: root hits the
// read-only mount, others hit permissions. The message must name the file.
TEST(Update, ReadOnlyFolderGivesThePlatformsErrorAndKeepsTheFile) {
  testing::TempDir dir;
  const std::string original = "[SYSTEM]\r\nISWINDOWS=1\r\n";
  const std::string path = dir.Write("game/config.ini", original);
  fs::permissions(path, fs::perms(0444));
  ReadOnlyFolder readOnly(dir.Path() / "game");
  if (!readOnly.Ok()) GTEST_SKIP() << "cannot make a folder read-only here";
  auto status = Update(path, playEdit);
  ASSERT_FALSE(status);
  const std::string want = geteuid() == 0 ? "Read-only file system" : "Permission denied";
  EXPECT_NE(status.error().Message().find(want), std::string::npos) << status.error().Message();
  EXPECT_NE(status.error().Message().find(path), std::string::npos) << status.error().Message();
  EXPECT_EQ(dir.Read("game/config.ini"), original);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

// Each of eight threads sets its own key 20 times. Every key must end at 19, so no update may be
// lost to a concurrent one.
TEST(Update, ConcurrentEditsOfOneFileAllLand) {
  testing::TempDir dir;
  const std::string path = dir / "config.ini";
  constexpr int writers = 8;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < writers; ++i) {
      threads.emplace_back([&path, i] {
        const std::string key = "K" + std::to_string(i);
        for (int round = 0; round < 20; ++round) {
          auto status = Update(path, [&](std::string_view b) {
            return Set(b, "SYSTEM", key, std::to_string(round));
          });
          EXPECT_TRUE(status) << status.error().Message();
        }
      });
    }
  }
  // The jthreads are joined when the block ends, before the file is read.
  const std::string bytes = Read(path).value();
  for (int i = 0; i < writers; ++i) {
    EXPECT_EQ(Get(bytes, "SYSTEM", "K" + std::to_string(i)), "19") << bytes;
  }
}

}  // namespace
}  // namespace talmora::gameconfig
