/*
 * Checks the atomic write and bounded read helpers. A write must create missing folders, replace
 * old content whole, leave no ".tmp" sibling and set mode 0644, and a failed rename must remove
 * that sibling. A read must refuse a file over its byte limit and report a missing file as
 * not-exist.
 */
#include "core/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace talmora::core {
namespace {

namespace fs = std::filesystem;

TEST(WriteFileAtomic, CreatesFoldersAndReplacesWhole) {
  testing::TempDir dir;
  const std::string path = dir / ".talmora/state.json";
  // The longer first text proves that the second write replaces the file rather than overlaying
  // it.
  ASSERT_TRUE(WriteFileAtomic(path, "first version, longer"));
  ASSERT_TRUE(WriteFileAtomic(path, "second"));
  EXPECT_EQ(dir.Read(".talmora/state.json"), "second");
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so that only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteFileAtomic, FailedRenameRemovesTheSibling) {
  testing::TempDir dir;
  // A non-empty folder in the destination's place makes the rename fail.
  dir.Write("target/inside", "x");
  auto result = WriteFileAtomic(dir / "target", "data");
  ASSERT_FALSE(result);
  EXPECT_FALSE(fs::exists(dir / "target.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / "target"));
}

TEST(ReadFile, RefusesMoreThanTheLimit) {
  testing::TempDir dir;
  dir.Write("f", std::string(100, 'x'));
  // A file of exactly the limit passes, and one byte over fails.
  EXPECT_TRUE(ReadFile(dir / "f", 100));
  EXPECT_FALSE(ReadFile(dir / "f", 99));
  auto missing = ReadFile(dir / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

}  // namespace
}  // namespace talmora::core
