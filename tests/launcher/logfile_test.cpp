/*
 * Tests logfile::Open, which creates missing parent folders and opens the log for appending. A
 * file of at most MaxBytes is kept and appended to. A larger one is moved to the same path with
 * ".old" added, replacing any older copy, and a new empty file is started. A folder that cannot be
 * created makes Open fail.
 */
#include "launcher/logfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace talmora::launcher::logfile {
namespace {

namespace fs = std::filesystem;

// Writes and flushes immediately, so the file's content can be read back while the File is still
// open.
void append(File& f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f.get());
  std::fflush(f.get());
}

TEST(LogFile, CreatesTheFolders) {
  talmora::testing::TempDir dir;
  const std::string path = dir / "game/Log/talmora-launcher.log";
  auto f = Open(path);
  ASSERT_TRUE(f.has_value());
  append(*f, "line\n");
  EXPECT_EQ(dir.Read("game/Log/talmora-launcher.log"), "line\n");
}

// The limit is inclusive: a file of exactly MaxBytes grows to MaxBytes + 1, and the .old copy is
// left untouched.
TEST(LogFile, ExactlyMaxBytesIsAppendedTo) {
  talmora::testing::TempDir dir;
  const std::string path = dir.Write("Log/talmora-launcher.log", std::string(MaxBytes, 'a'));
  dir.Write("Log/talmora-launcher.log.old", "older");
  auto f = Open(path);
  ASSERT_TRUE(f.has_value());
  append(*f, "b");
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(MaxBytes + 1));
  EXPECT_EQ(dir.Read("Log/talmora-launcher.log.old"), "older");
}

TEST(LogFile, OneByteMoreIsMovedToOldReplacingAnOlderCopy) {
  talmora::testing::TempDir dir;
  const std::string big(MaxBytes + 1, 'a');
  const std::string path = dir.Write("Log/talmora-launcher.log", big);
  dir.Write("Log/talmora-launcher.log.old", "older");
  auto f = Open(path);
  ASSERT_TRUE(f.has_value());
  append(*f, "fresh\n");
  EXPECT_EQ(dir.Read("Log/talmora-launcher.log"), "fresh\n");
  EXPECT_EQ(dir.Read("Log/talmora-launcher.log.old"), big);
}

TEST(LogFile, MaxBytesIsFiveMebibytes) { EXPECT_EQ(MaxBytes, 5242880); }

// A regular file named Log blocks the folder, so Open returns no file.
TEST(LogFile, FolderThatCannotBeCreatedIsAnError) {
  talmora::testing::TempDir dir;
  dir.Write("Log", "a file where the folder should be");
  EXPECT_FALSE(Open(dir / "Log/talmora-launcher.log").has_value());
}

}  // namespace
}  // namespace talmora::launcher::logfile
