/*
 * Tests where preferences are stored and how they are read. Saving writes compact JSON to
 * .talmora/preferences.json inside the game folder and leaves no .tmp file behind. A missing or
 * damaged file loads as the defaults, and keys this code does not know survive a save.
 */
#include "app/preferences.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace talmora::app {
namespace {

namespace fs = std::filesystem;

TEST(Preferences, SavedBesideTheEngineStateAndReadBack) {
  testing::TempDir dir;
  const std::string game = dir.Path().string();
  EXPECT_EQ(LoadPreferences(game), Preferences{}) << "no file: no limit";
  // 2 << 20 is 2,097,152, the exact number expected in the written JSON below.
  ASSERT_TRUE(SavePreferences(game, {.DownloadLimit = 2 << 20}));
  EXPECT_EQ(preferencesPath(game), (dir.Path() / ".talmora" / "preferences.json").string());
  EXPECT_EQ(dir.Read(".talmora/preferences.json"), R"({"downloadLimit":2097152})");
  EXPECT_EQ(LoadPreferences(game).DownloadLimit, 2 << 20);
  EXPECT_FALSE(fs::exists(dir.Path() / "config.ini")) << "never in the game's config.ini";
  EXPECT_FALSE(fs::exists(dir.Path() / ".talmora" / "preferences.json.tmp"));
}

TEST(Preferences, ADamagedFileReadsAsTheDefaults) {
  // Each entry is either broken JSON, the wrong top-level type, or a limit that is negative,
  // fractional, a string or null; each one must load as the defaults rather than fail.
  const char* damaged[] = {"",
                           "{",
                           "[]",
                           R"({"downloadLimit":-1})",
                           R"({"downloadLimit":1.5})",
                           R"({"downloadLimit":"2M"})",
                           R"({"downloadLimit":null})"};
  for (const char* bytes : damaged) {
    testing::TempDir dir;
    dir.Write(".talmora/preferences.json", bytes);
    EXPECT_EQ(LoadPreferences(dir.Path().string()), Preferences{}) << bytes;
  }
}

TEST(Preferences, KeysOfOtherVersionsAreKept) {
  testing::TempDir dir;
  dir.Write(".talmora/preferences.json", R"({"theme":"dark","downloadLimit":5})");
  ASSERT_TRUE(SavePreferences(dir.Path().string(), {.DownloadLimit = 0}));
  // The unknown "theme" key is kept and the keys come out sorted, which is nlohmann::json's
  // default object order. A limit of 0 is written out, not dropped.
  EXPECT_EQ(dir.Read(".talmora/preferences.json"), R"({"downloadLimit":0,"theme":"dark"})");
}

}  // namespace
}  // namespace talmora::app
