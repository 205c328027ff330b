/*
 * Checks that localPath joins a manifest path onto Updater::GameDir in normalised form, and that
 * isSelf matches only the top-level launcher name, in any letter case.
 */
#include "patcher/paths.h"

#include <gtest/gtest.h>

namespace talmora::patcher {
namespace {

TEST(LocalPath, JoinsCleanlyWhateverTheGameFolderLooksLike) {
  struct Case {
    std::string gameDir, path, want;
  };
  // Trailing and doubled slashes, '.' and '..' segments are all normalised away. An empty game
  // folder leaves the path relative.
  const Case cases[] = {
      {"/games/talmora", "data/a.pak", "/games/talmora/data/a.pak"},
      {"/games/talmora/", "data/a.pak", "/games/talmora/data/a.pak"},
      {"/games//talmora", "Talmora.exe", "/games/talmora/Talmora.exe"},
      {"/games/./talmora/x/..", "a", "/games/talmora/a"},
      {"/", "a/b", "/a/b"},
      {"", "a/b", "a/b"},
  };
  for (const Case& c : cases) {
    Updater u;
    u.GameDir = c.gameDir;
    EXPECT_EQ(localPath(u, c.path), c.want) << c.gameDir;
  }
}

TEST(IsSelf, OnlyTheTopLevelLauncherInAnyCase) {
  EXPECT_TRUE(isSelf("TalmoraLauncher.exe"));
  EXPECT_TRUE(isSelf("talmoralauncher.EXE"));
  // A copy below a folder or a name with an extra suffix is not the launcher.
  EXPECT_FALSE(isSelf("bin/TalmoraLauncher.exe"));
  EXPECT_FALSE(isSelf("TalmoraLauncher.exe.bak"));
}

}  // namespace
}  // namespace talmora::patcher
