/*
 * Checks OutputFile's ways of opening a file for writing, and MakeExecutable, under a fixed umask
 * of 022. Each way of opening goes through the same loop: open, find exactly one close-on-exec
 * descriptor on the path, write "new", close, then compare the contents and the permission bits.
 * The fixture saves the process umask in SetUp and restores it in TearDown, so expected modes such
 * as 0644 and 0755 do not depend on the runner's umask.
 */
#include "platform/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace talmora::platform {
namespace {

namespace fs = std::filesystem;

// Permission bits of `path`.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps the twelve permission bits, setuid, setgid and sticky included, so the file-type bits in
  // st_mode never spoil a comparison with 0644.
  return st.st_mode & 07777;
}

class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ::umask(022); }
  void TearDown() override { ::umask(saved_); }
  testing::TempDir dir;

 private:
  // Only read back in TearDown; SetUp overwrites the 022 it starts with.
  mode_t saved_ = 022;
};

TEST_F(OutputFileTest, EveryWayOfOpeningIsCloseOnExecAndWritesItsBytes) {
  dir.Write("appended", "old ");
  dir.Write("emptied", "old content");
  struct Case {
    const char* how;
    std::function<core::Expected<OutputFile>()> open;
    std::string want;
    unsigned mode;
  };
  // Under the 022 umask, regular files come out 0644 and Executable ones 0755. "create over"
  // expects only "new", so Create empties the old content, while Append keeps "old " ahead of the
  // write.
  const Case cases[] = {
      {"create", [&] { return OutputFile::Create(dir / "new"); }, "new", 0644},
      {"create over", [&] { return OutputFile::Create(dir / "emptied"); }, "new", 0644},
      {"create a program", [&] { return OutputFile::Create(dir / "game", FileMode::Executable); },
       "new", 0755},
      {"append", [&] { return OutputFile::Append(dir / "appended"); }, "old new", 0644},
      {"unique", [&] { return OutputFile::CreateUnique(dir.Path(), "copy-", FileMode::Regular); },
       "new", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto file = c.open();
    ASSERT_TRUE(file) << file.error().Message();
    // Exactly one descriptor may refer to the file, so opening leaves no second handle behind.
    const auto held = testing::DescriptorsOn(file->Path());
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(testing::IsCloseOnExec(held[0]));
    ASSERT_TRUE(file->Write("new"));
    ASSERT_TRUE(file->Close());
    // Reads by file name because CreateUnique picks the name itself.
    EXPECT_EQ(dir.Read(fs::path(file->Path()).filename().string()), c.want);
    EXPECT_EQ(modeOf(file->Path()), c.mode);
  }
}

TEST_F(OutputFileTest, UniqueFilesNeverTakeAnExistingName) {
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    auto file = OutputFile::CreateUnique(dir.Path(), "extract-", FileMode::Regular);
    ASSERT_TRUE(file);
    const std::string name = fs::path(file->Path()).filename().string();
    EXPECT_TRUE(name.starts_with("extract-")) << name;
    // insert().second is false for a name already seen, so any repeat among the 50 files fails
    // here.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  // A missing parent folder must give a not-exist error rather than be created.
  auto missing = OutputFile::CreateUnique(dir / "no/such/folder", "x-", FileMode::Regular);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::IsNotExist(missing.error()));
}

TEST_F(OutputFileTest, MakeExecutableLetsWhoeverReadsRun) {
  struct Case {
    unsigned before, after;
  };
  // Execute is added only where read is set: 0640 gives 0750, because others have no read and get
  // no execute, and 0755 stays as it is.
  for (const Case& c : {Case{0644, 0755}, Case{0600, 0700}, Case{0640, 0750}, Case{0755, 0755}}) {
    const std::string path = dir.Write("program", "x");
    fs::permissions(path, static_cast<fs::perms>(c.before));
    ASSERT_TRUE(MakeExecutable(path));
    EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before;
  }
  EXPECT_FALSE(MakeExecutable(dir / "missing"));
}

}  // namespace
}  // namespace talmora::platform
