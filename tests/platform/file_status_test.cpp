/*
 * Tests Folder, which opens a directory once and looks names up relative to it, against Stat of
 * the whole path. The results must match for files, folders, symlinks, dangling links and missing
 * names. The tests also cover open failures and the single descriptor a Folder owns while it
 * lives.
 */
#include "platform/file_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace talmora::platform {
namespace {

namespace fs = std::filesystem;

// Maps an outcome to its error code, or nullopt on success, so a success and a failure of either
// lookup compare in one EXPECT_EQ.
template <class T>
std::optional<std::error_code> codeOf(const core::Expected<T>& outcome) {
  if (outcome) return std::nullopt;
  return core::ErrorCode(outcome.error());
}

// A name looked up from its open folder gets exactly the answer a stat of its whole path
// gets: the check of installed files relies on that to plan the same downloads.
TEST(Folder, StatOfANameAnswersAsStatOfItsPath) {
  testing::TempDir dir;
  dir.Write("game/file.bin", "12345");
  fs::create_directories(dir.Path() / "game/sub");
  // The links point to a file, a missing target and a folder, so any difference in following links
  // would show as a mismatch below.
  fs::create_symlink("file.bin", dir.Path() / "game/link");
  fs::create_symlink("gone", dir.Path() / "game/dangling");
  fs::create_symlink("sub", dir.Path() / "game/folderlink");

  auto folder = Folder::Open(dir / "game");
  ASSERT_TRUE(folder) << folder.error().Message();
  for (const char* name : {"file.bin", "sub", "link", "dangling", "folderlink", "missing"}) {
    const auto whole = Stat(dir / (std::string("game/") + name));
    const auto fromFolder = folder->Stat(name);
    ASSERT_EQ(fromFolder.has_value(), whole.has_value()) << name;
    if (whole) {
      EXPECT_EQ(fromFolder->Type, whole->Type) << name;
      EXPECT_EQ(fromFolder->Size, whole->Size) << name;
      EXPECT_EQ(fromFolder->MTime, whole->MTime) << name;
    } else {
      // Failures must carry the same code and name the looked-up name in their message.
      EXPECT_EQ(codeOf(fromFolder), codeOf(whole)) << name;
      EXPECT_NE(fromFolder.error().Message().find(name), std::string::npos)
          << fromFolder.error().Message();
    }
  }
  EXPECT_EQ(folder->Stat("file.bin")->Size, 5);
  // A 300-character single name exceeds the name length limit and fails as filename_too_long.
  EXPECT_EQ(codeOf(folder->Stat(std::string(300, 'x'))),
            std::make_error_code(std::errc::filename_too_long));
}

TEST(Folder, OpenFailsOnWhatIsNoFolderAndHoldsNoDescriptorOnceGone) {
  testing::TempDir dir;
  dir.Write("file", "x");
  EXPECT_EQ(codeOf(Folder::Open(dir / "missing")),
            std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(codeOf(Folder::Open(dir / "file")), std::make_error_code(std::errc::not_a_directory));

  const auto before = testing::OpenDescriptors(::getpid());
  {
    auto folder = Folder::Open(dir.Path().string());
    ASSERT_TRUE(folder);
    // A move transfers the descriptor: with both objects alive, only one extra descriptor is open.
    Folder moved = std::move(*folder);
    EXPECT_TRUE(moved.Stat("file"));
    EXPECT_EQ(testing::OpenDescriptors(::getpid()).size(), before.size() + 1);
  }
  // Once both objects are destroyed, the open descriptors are exactly those open before.
  EXPECT_EQ(testing::OpenDescriptors(::getpid()), before);
}

}  // namespace
}  // namespace talmora::platform
